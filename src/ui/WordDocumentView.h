#pragma once

#include "doctext/WordDocument.h"

#include <QTextEdit>

// Read-only view of a Word document's structure: headings larger and bold, list items with
// their bullets or numbers, tables as tables. Nothing can be selected or copied out of it and
// it has no context menu or undo.
//
// The text reaches the view's document through a text cursor only; no document text is ever
// parsed as markup. overwriteContent() replaces the text of every block (table cells included)
// with as many '0' characters, then empties the document; the document is not laid out while
// this happens, so that the overwrite costs no more than the text is long. Qt's text document
// keeps the text it was given in an append-only buffer of its own and offers no way to zero
// that buffer: the overwrite reaches what every block holds and shows, and clearing releases
// the buffer, but the characters first given to it are released, not zeroed.
class WordDocumentView : public QTextEdit {
    Q_OBJECT

public:
    // Shows the document and zeroes it (the caller's copy is left empty). Filling the view may
    // throw std::bad_alloc; the view and the document are overwritten before the exception
    // leaves. Should the widget itself fail to be created, the document stays with the caller,
    // for the caller to wipe.
    explicit WordDocumentView(korvex::doctext::WordDocument&& document, QWidget* parent = nullptr);
    ~WordDocumentView() override;

    // Replaces every block's text with as many '0' characters, then empties the view. Safe to
    // call more than once.
    void overwriteContent();

private:
    void fill(const korvex::doctext::WordDocument& document);
};
