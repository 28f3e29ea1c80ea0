#pragma once

#include "Settings.h"

#include <QWidget>

namespace koratel {

class frmMain final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(frmMain)

public:
    explicit frmMain(Settings settings = Settings::builtIn(), QWidget *parent = nullptr);

private:
    Settings m_settings;
};

} // namespace koratel
