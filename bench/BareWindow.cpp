// A plain Qt window measured as the program's start-up is: the floor under it. With --text it
// shows one line of text, so that it pays for the font set-up as any window with words does.
#include "FirstPaint.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

#include <cstring>

int main(int argc, char *argv[])
{
    QElapsedTimer clock;
    clock.start();
    QApplication app(argc, argv);
    QWidget window;
    koratel::bench::FirstPaint firstPaint(clock, [&window](const QObject *watched) { return watched == &window; });
    app.installEventFilter(&firstPaint);
    if (argc > 1 && std::strcmp(argv[1], "--text") == 0) {
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel(QStringLiteral("Sender"), &window));
    }
    window.resize(400, 300);
    window.show();
    return QApplication::exec();
}
