#pragma once

#include <QWidget>

#include <memory>

namespace koratel {

class WebBrowser;

// The browser's place in a window: an empty widget that never takes the focus and owns the engine.
// Once the window has first been painted, it has the engine get ready for its first page.
class BrowserHost final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BrowserHost)

public:
    explicit BrowserHost(QWidget *parent = nullptr);
    ~BrowserHost() override;

    WebBrowser &engine() { return *m_engine; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::unique_ptr<WebBrowser> m_engine;
    bool m_painted = false;
};

} // namespace koratel
