/*
 * Installs two process-wide hooks built on Qt: one looks up the system's HTTP proxy for an
 * address, the other opens an address in the user's browser.
 */
#include "linkui/web_desktop_services.h"

#include <QDesktopServices>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QUrl>

#include "platform/proxy_settings.h"
#include "platform/url_opener.h"

namespace zintar {

void installWebDesktopServices() {
    setHttpProxyLookup([](const std::string& url) {
        HttpProxySettings settings;
        const QNetworkProxyQuery query(QUrl(QString::fromStdString(url)));
        const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(query);
        // The first entry is the one the desktop uses; "no proxy" leaves HTTP off.
        if (!proxies.isEmpty()) {
            const QNetworkProxy& p = proxies.front();
            // A SOCKS proxy in first place leaves the settings at their defaults too, even when an
            // HTTP proxy follows it.
            if (p.type() == QNetworkProxy::HttpProxy ||
                p.type() == QNetworkProxy::HttpCachingProxy) {
                settings.enabled = true;
                settings.host = p.hostName().toStdString();
                settings.port = p.port();
            }
        }
        return settings;
    });
    setURLOpener([](const std::string& url) {
        // StrictMode keeps QUrl from repairing a malformed address by guesswork; the result tells
        // the caller whether opening succeeded.
        return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
    });
}

}  // namespace zintar
