#include "core/PasswordPolicy.h"

#include "crypto/SecureBuffer.h"
#include "crypto/SecureWipe.h"

#include <QChar>
#include <QCoreApplication>
#include <algorithm>
#include <cstdint>
#include <zxcvbn.h>

namespace korvex::core {

namespace {

// The estimate covers at most this many UTF-16 units: the longest password a field takes. Any
// longer text is judged by this much of its beginning, which keeps the locked buffer and the
// estimator's time bounded.
constexpr qsizetype kMaxEstimatedUnits = 1024;
// Bytes of stack overwritten after the estimator returns: it works on copies of the password
// (lowercased, with substitutions undone) in its own stack frames.
constexpr std::size_t kEstimatorStackBytes = 32 * 1024;

// The first of the length and character-class rules that password breaks; empty when none.
QString characterRuleViolation(const QString& password) {
    // Length first: a short password gets no hints about its character classes.
    if (password.size() < kMinPasswordLength)
        return QCoreApplication::translate("PasswordPolicy", "Must be at least %1 characters.")
            .arg(kMinPasswordLength);

    // Every UTF-16 unit lands in exactly one class. Anything that is not a cased letter or a
    // decimal digit -- punctuation, spaces, marks, caseless letters, surrogate halves -- is a
    // symbol.
    bool upper = false;
    bool lower = false;
    bool digit = false;
    bool symbol = false;
    for (const QChar unit : password) {
        switch (unit.category()) {
        case QChar::Letter_Uppercase:
            upper = true;
            break;
        case QChar::Letter_Lowercase:
            lower = true;
            break;
        case QChar::Number_DecimalDigit:
            digit = true;
            break;
        default:
            symbol = true;
            break;
        }
    }

    if (!upper)
        return QCoreApplication::translate("PasswordPolicy",
                                           "Must include at least one uppercase letter.");
    if (!lower)
        return QCoreApplication::translate("PasswordPolicy",
                                           "Must include at least one lowercase letter.");
    if (!digit)
        return QCoreApplication::translate("PasswordPolicy", "Must include at least one number.");
    if (!symbol)
        return QCoreApplication::translate("PasswordPolicy",
                                           "Must include at least one symbol (e.g. !@#$%).");
    return {};
}

// password's first kMaxEstimatedUnits units as NUL-terminated UTF-8, encoded straight into the
// secure buffer so that no other copy is made; a lone surrogate half becomes U+FFFD.
crypto::SecureBuffer utf8ForEstimator(const QString& password) {
    const qsizetype units = std::min(password.size(), kMaxEstimatedUnits);
    // At most three bytes a unit (a surrogate pair's two units make four), and the NUL.
    crypto::SecureBuffer out(static_cast<std::size_t>(units) * 3 + 1);
    std::uint8_t* p = out.data();
    const QChar* text = password.constData();
    for (qsizetype i = 0; i < units; ++i) {
        char32_t code = text[i].unicode();
        if (QChar::isHighSurrogate(code) && i + 1 < units && text[i + 1].isLowSurrogate()) {
            code = QChar::surrogateToUcs4(text[i], text[i + 1]);
            ++i;
        } else if (QChar::isSurrogate(code)) {
            code = 0xFFFD;
        }
        if (code == 0)
            code = 0xFFFD; // a NUL would end the estimator's text early
        if (code < 0x80) {
            *p++ = std::uint8_t(code);
        } else if (code < 0x800) {
            *p++ = std::uint8_t(0xC0 | (code >> 6));
            *p++ = std::uint8_t(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            *p++ = std::uint8_t(0xE0 | (code >> 12));
            *p++ = std::uint8_t(0x80 | ((code >> 6) & 0x3F));
            *p++ = std::uint8_t(0x80 | (code & 0x3F));
        } else {
            *p++ = std::uint8_t(0xF0 | (code >> 18));
            *p++ = std::uint8_t(0x80 | ((code >> 12) & 0x3F));
            *p++ = std::uint8_t(0x80 | ((code >> 6) & 0x3F));
            *p++ = std::uint8_t(0x80 | (code & 0x3F));
        }
    }
    *p = 0; // the estimator reads up to here; the rest of the buffer is never read
    return out;
}

// Overwrites the stack below the caller's frame, where the estimator has just run.
[[gnu::noinline]] void scrubEstimatorStack() {
    volatile std::uint8_t area[kEstimatorStackBytes];
    crypto::secureWipe(const_cast<std::uint8_t*>(area), sizeof area);
}

} // namespace

double passwordGuessBits(const QString& password) {
    if (password.isEmpty())
        return 0.0;
    double bits = 0.0;
    {
        const crypto::SecureBuffer utf8 = utf8ForEstimator(password);
        // The program's own name is the first word anyone would try.
        const char* ownWords[] = {"zelvora", nullptr};
        bits = ZxcvbnMatch(reinterpret_cast<const char*>(utf8.data()), ownWords, nullptr);
    }
    scrubEstimatorStack();
    return bits;
}

QString passwordPolicyViolation(const QString& password) {
    QString rule = characterRuleViolation(password);
    if (!rule.isEmpty())
        return rule;
    if (passwordGuessBits(password) < kMinPasswordGuessBits)
        return QCoreApplication::translate(
            "PasswordPolicy",
            "This password is too easy to guess: it follows a common pattern (a word, a name, a "
            "date, a keyboard row or a well-known password with a few changes). Use a longer "
            "phrase of unrelated words, or more random characters.");
    return {};
}

PasswordStrength passwordStrength(const QString& password) {
    if (!characterRuleViolation(password).isEmpty())
        return PasswordStrength::Weak;
    const double bits = passwordGuessBits(password);
    if (bits < kMinPasswordGuessBits)
        return PasswordStrength::Weak;
    return bits < kStrongPasswordGuessBits ? PasswordStrength::Fair : PasswordStrength::Strong;
}

} // namespace korvex::core
