#pragma once

#include <QString>
#include <QtGlobal>

namespace korvex::ui {

// A size as the windows show it, in the user's locale: "900 bytes", "1.5 KB", "2.25 MB",
// "1.00 GB" (units of 1024, as the size limit in the settings is given in MB of 1,048,576
// bytes).
QString dataSizeText(qint64 bytes);

// The vault's size limit as the settings state it: "500 MB" for a whole number of MB, otherwise
// as dataSizeText.
QString sizeLimitText(qint64 bytes);

// The exact count: "1,536 bytes".
QString exactByteCountText(qint64 bytes);

} // namespace korvex::ui
