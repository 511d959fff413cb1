#pragma once

#include <QString>
#include <QStringView>

namespace korvex::doctext::detail {

// Lets go of a text that held document content. The holder that is last to let go of a buffer
// zeroes it first; one still shared with others is only let go (zeroing through it would copy
// the buffer, and its bytes belong to the other holders, the last of which zeroes them).
void releaseText(QString& text);

// Appends `more` to `text`, keeping at most `limit` characters in all and never cutting a
// surrogate pair in two. Should text's buffer be too small, the text moves to a larger one of
// its own and the old buffer is zeroed before it is freed, so that growing leaves no copy
// behind. Returns how many characters of `more` were taken.
qsizetype appendBounded(QString& text, QStringView more, qsizetype limit);

// Cuts a text down to at most `limit` characters (short of a surrogate pair it would cut in
// two). The characters cut off are zeroed in a buffer the text holds alone; a shared one is
// left to its other holders and the text takes a copy of what it keeps.
void limitText(QString& text, qsizetype limit);

} // namespace korvex::doctext::detail
