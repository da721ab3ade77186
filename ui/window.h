#pragma once
// The window: holds the root screen and, above it, the layers that cover it:
// presented screens, popovers, alerts and action sheets. Layers are child
// widgets, so nothing opens a second top-level window or blocks.
//
// It is a desktop window: titled with the program's name and the screen on
// top, resizable, opened at the idiom's size within the screen's free area (or
// where the user left it, see setFrameAutosaveName), and it runs the keyboard
// (ui/keyboard.h) for whatever is on top.
#include <QList>
#include <QPointer>
#include <QString>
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

    // Layers. A full-screen layer follows the window's size. The keyboard goes to
    // the topmost shown layer and comes back when it is removed.
    void addLayer(QWidget* layer, bool fullScreen);
    void removeLayer(QWidget* layer);

    // The screen that fills the window now: the last presented one, else the root.
    ViewController* topFullScreenViewController() const;

    // --- The desktop window -------------------------------------------------------------

    // "Zintar — Mail": the program's name and the title of the screen on top (the
    // name alone when the screen has no title of its own).
    static QString titleForScreen(const QString& screenTitle);
    void refreshTitle();

    // The window's size and place are kept in the user defaults under this key:
    // restored at once when the defaults hold them, saved when the window closes
    // and when the program quits. Without a key nothing is kept.
    void setFrameAutosaveName(const QString& key);
    QString frameAutosaveName() const { return frameKey_; }
    void saveFrame();

    // What the keyboard works on: the topmost shown layer, else the root screen.
    QWidget* keyScope() const;
    // Gives the keyboard to a screen that just came up, when it is where the keyboard is.
    void focusScreen(ViewController* screen);
    // Puts the keyboard inside the key scope when it is not there already: on the
    // preferred widget when that is inside, else on the scope's first control.
    void ensureFocusInScope(QWidget* preferred = nullptr);

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // Tab stays among the controls of what is on top.
    bool focusNextPrevChild(bool next) override;

  private:
    friend class ViewController;
    struct Layer {
        QPointer<QWidget> widget;
        QPointer<QWidget> previousFocus;  // where the keyboard was when the layer came
        bool fullScreen = false;
    };
    void pushPresented(ViewController* vc);
    void removePresented(ViewController* vc);

    QPointer<ViewController> root_;
    QList<QPointer<ViewController>> presented_;
    QList<Layer> layers_;
    QString frameKey_;
};

}  // namespace zintar::ui
