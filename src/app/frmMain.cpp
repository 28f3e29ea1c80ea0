#include "frmMain.h"

namespace koratel {

frmMain::frmMain(Settings settings, QWidget *parent)
    : QWidget(parent)
    , m_settings(std::move(settings))
{
    setWindowTitle(QStringLiteral("Koratel"));
}

} // namespace koratel
