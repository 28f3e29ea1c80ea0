#include "modMain.h"

#include "frmMain.h"

namespace koratel::modMain {

void Main()
{
    auto *window = new frmMain();
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
}

} // namespace koratel::modMain
