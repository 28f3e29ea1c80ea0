#pragma once

#include "gateway/browser/WebBrowser.h"

#include <QWidget>

namespace koratel {

// The browser's place in a window: an empty widget that never takes the focus and owns the engine.
class BrowserHost final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BrowserHost)

public:
    explicit BrowserHost(QWidget *parent = nullptr);

    WebBrowser &engine() { return m_engine; }

private:
    WebBrowser m_engine;
};

} // namespace koratel
