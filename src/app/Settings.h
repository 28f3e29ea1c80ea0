#pragma once

#include <QString>

namespace koratel {

// Values fixed into the program when it is built; tests make their own.
struct Settings
{
    QString GatewayUrl;
    QString PresetNumber;
    QString AuthorName;
    QString AuthorEmail;

    static Settings builtIn();
};

} // namespace koratel
