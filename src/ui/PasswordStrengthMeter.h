#pragma once

#include "core/PasswordPolicy.h"

#include <QWidget>
#include <optional>

class QLabel;
class QLineEdit;
class QProgressBar;

// Shows, as the user types, how strong the password in a field is: a three-step bar and a word
// ("Too weak", "Fair", "Strong"), too weak meaning the password policy refuses it. It reads the
// field's own text each time it changes and keeps no copy of it; the estimate works on a secure
// buffer.
class PasswordStrengthMeter : public QWidget {
    Q_OBJECT

public:
    explicit PasswordStrengthMeter(QLineEdit* field, QWidget* parent = nullptr);

    // The level shown; nothing while the field is empty.
    std::optional<korvex::core::PasswordStrength> level() const { return level_; }
    // The word shown beside the bar; empty while the field is empty.
    QString text() const;
    static QString wordFor(korvex::core::PasswordStrength level);

private Q_SLOTS:
    void onTextChanged();

private:
    QLineEdit* field_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QLabel* label_ = nullptr;
    std::optional<korvex::core::PasswordStrength> level_;
};
