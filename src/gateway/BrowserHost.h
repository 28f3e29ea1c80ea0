#pragma once

#include <QWidget>

#include <memory>

namespace koratel {

class WebBrowser;

// The browser's place in a window: an empty widget that never takes the focus and owns the engine.
class BrowserHost final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BrowserHost)

public:
    explicit BrowserHost(QWidget *parent = nullptr);
    ~BrowserHost() override;

    WebBrowser &engine() { return *m_engine; }

private:
    std::unique_ptr<WebBrowser> m_engine;
};

} // namespace koratel
