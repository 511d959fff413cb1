/*
 * Turns the text of a password field into a three-step bar and a word beside it. The constructor
 * builds the bar and label, connects the field's textChanged to onTextChanged, and calls it once
 * so that text already in the field is measured. Each change asks core::passwordStrength for a
 * level. lookOf maps the level to bar steps and a colour, and wordFor maps it to the label's word,
 * which also becomes the bar's accessible description. An empty field clears all three.
 */
#include "ui/PasswordStrengthMeter.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>

using korvex::core::PasswordStrength;

namespace {

// The bar runs from 0 to kSteps; lookOf decides how many steps each level fills.
constexpr int kSteps = 3;

struct LevelLook {
    int steps;
    const char* colour; // the status colours: failure, warning, success
};

// Strong, and any value the switch does not name, reaches the return after it: a full bar in the
// success colour.
LevelLook lookOf(PasswordStrength level) {
    switch (level) {
    case PasswordStrength::Weak:
        return {1, "#FF7A7A"};
    case PasswordStrength::Fair:
        return {2, "#E8B34C"};
    case PasswordStrength::Strong:
        break;
    }
    return {3, "#7CD992"};
}

} // namespace

PasswordStrengthMeter::PasswordStrengthMeter(QLineEdit* field, QWidget* parent)
    : QWidget(parent), field_(field) {
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("passwordStrengthBar"));
    bar_->setAccessibleName(tr("Password strength"));
    bar_->setRange(0, kSteps);
    bar_->setValue(0);
    bar_->setTextVisible(false);
    bar_->setFixedSize(64, 8);

    label_ = new QLabel(this);
    label_->setObjectName(QStringLiteral("passwordStrengthLabel"));
    label_->setAccessibleName(tr("Password strength"));
    label_->setProperty("role", QStringLiteral("subtext"));
    // As wide as its longest word, so that the field beside it keeps its width while typing.
    int widest = 0;
    for (const PasswordStrength level :
         {PasswordStrength::Weak, PasswordStrength::Fair, PasswordStrength::Strong})
        widest = qMax(widest, label_->fontMetrics().horizontalAdvance(wordFor(level)));
    label_->setMinimumWidth(widest + 4);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(bar_, 0, Qt::AlignVCenter);
    layout->addWidget(label_, 1);

    connect(field_, &QLineEdit::textChanged, this, &PasswordStrengthMeter::onTextChanged);
    // Without this call, a field that already holds text would show an empty meter until the next
    // edit.
    onTextChanged();
}

QString PasswordStrengthMeter::text() const {
    return label_->text();
}

void PasswordStrengthMeter::onTextChanged() {
    // A reference to the field's own characters, released before the field changes them again:
    // no copy of the password is made here.
    const QString& password = field_->text();
    // level_ is reset so that level() returns nothing, matching the empty bar and label.
    if (password.isEmpty()) {
        level_.reset();
        bar_->setValue(0);
        bar_->setAccessibleDescription(QString());
        label_->clear();
        return;
    }
    const PasswordStrength level = korvex::core::passwordStrength(password);
    level_ = level;
    const LevelLook look = lookOf(level);
    bar_->setValue(look.steps);
    // The chunk colour is set again on every change; for example, Fair fills 2 of 3 steps in the
    // warning colour.
    bar_->setStyleSheet(
        QStringLiteral("QProgressBar::chunk { background: %1; }").arg(QLatin1String(look.colour)));
    const QString word = wordFor(level);
    label_->setText(word);
    bar_->setAccessibleDescription(word);
}

// Static, so the constructor can use it to measure every word before any text is typed.
QString PasswordStrengthMeter::wordFor(PasswordStrength level) {
    switch (level) {
    case PasswordStrength::Weak:
        return tr("Too weak");
    case PasswordStrength::Fair:
        return tr("Fair");
    case PasswordStrength::Strong:
        break;
    }
    return tr("Strong");
}
