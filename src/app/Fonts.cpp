#include "app/Fonts.h"

#include <QFont>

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
    // No look-up of what is installed: asking the font database for one family fills in every family
    // it knows, milliseconds of the start-up. Qt tries a family before its substitutes and
    // skips the substitutes that are missing, so the faces are the same as if only the installed
    // look-alikes had been set.
    for (const QString &family : {QStringLiteral("Comic Sans MS"), QStringLiteral("Verdana"), QStringLiteral("Tahoma"),
                                  QStringLiteral("MS Sans Serif")})
        QFont::insertSubstitutions(family, fontLookAlikes(family));
}

} // namespace koratel
