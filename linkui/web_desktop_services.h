#pragma once
// The desktop's side of web mode's platform needs: the system proxy for an
// address (the desktop's proxy settings and the http_proxy variable, as Qt
// reports them) and the user's default browser. The program installs both.
namespace zintar {

void installWebDesktopServices();

}  // namespace zintar
