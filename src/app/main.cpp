#include "app/modMain.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("koratel"));
    koratel::modMain::Main();
    return QApplication::exec();
}
