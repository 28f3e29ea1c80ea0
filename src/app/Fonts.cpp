#include "app/Fonts.h"

#include <QFont>
#include <QFontDatabase>

namespace koratel {

QStringList fontLookAlikes(const QString &family)
{
    // Tahoma is a narrow cut of the Verdana design, and DejaVu Sans grew from a Verdana-like face:
    // its condensed cut is the nearest Tahoma. The old sans serif of the buttons has Arial's widths.
    if (family == u"Comic Sans MS")
        return {QStringLiteral("Comic Neue"), QStringLiteral("DejaVu Sans")};
    if (family == u"Verdana")
        return {QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")};
    if (family == u"Tahoma")
        return {QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("Liberation Sans"),
                QStringLiteral("DejaVu Sans")};
    if (family == u"MS Sans Serif")
        return {QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")};
    return {};
}

void installFontSubstitutes()
{
    for (const QString &family : {QStringLiteral("Comic Sans MS"), QStringLiteral("Verdana"), QStringLiteral("Tahoma"),
                                  QStringLiteral("MS Sans Serif")}) {
        if (QFontDatabase::hasFamily(family))
            continue;
        QStringList installed;
        for (const QString &lookAlike : fontLookAlikes(family)) {
            if (QFontDatabase::hasFamily(lookAlike))
                installed.append(lookAlike);
        }
        if (!installed.isEmpty())
            QFont::insertSubstitutions(family, installed);
    }
}

} // namespace koratel
