/*
 * Fills Settings from build-time macros by position, so their order must match the struct's
 * fields.
 */
#include "app/Settings.h"

#include "KoratelConfig.h"

namespace koratel {

Settings Settings::builtIn()
{
    return {QStringLiteral(KORATEL_GATEWAY_URL), QStringLiteral(KORATEL_PRESET_NUMBER),
            QStringLiteral(KORATEL_AUTHOR_NAME), QStringLiteral(KORATEL_AUTHOR_EMAIL)};
}

} // namespace koratel
