#pragma once
// The window: holds the root screen and, above it, the layers that cover it:
// presented screens, popovers, alerts and action sheets. Layers are child
// widgets, so nothing opens a second top-level window or blocks.
#include <QList>
#include <QPointer>
#include <QWidget>

namespace zintar::ui {

class ViewController;

class Window : public QWidget {
    Q_OBJECT
  public:
    explicit Window(QWidget* parent = nullptr);
    ~Window() override;

    ViewController* rootViewController() const { return root_; }
    // The window takes the screen; an earlier root goes away.
    void setRootViewController(ViewController* vc);
    // Shows the window at the idiom's size and makes it the key window.
    void makeKeyAndVisible();

    // The window that alerts and sheets without an anchor go to.
    static Window* keyWindow();
    // The window a widget is in (nullptr when none).
    static Window* forWidget(const QWidget* widget);

    // Layers. A full-screen layer follows the window's size.
    void addLayer(QWidget* layer, bool fullScreen);
    void removeLayer(QWidget* layer);

    // The screen that fills the window now: the last presented one, else the root.
    ViewController* topFullScreenViewController() const;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    friend class ViewController;
    void pushPresented(ViewController* vc);
    void removePresented(ViewController* vc);

    QPointer<ViewController> root_;
    QList<QPointer<ViewController>> presented_;
    QList<QPointer<QWidget>> fullScreenLayers_;
};

}  // namespace zintar::ui
