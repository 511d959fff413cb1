#pragma once

#include <QString>

namespace korvex::core {

inline constexpr int kMinPasswordLength = 12;
// The estimator's verdict, in bits (log2 of the guesses it expects an attacker to need), below
// which a password is refused as too easy to guess: about a billion guesses, which with the
// account's Argon2id cost is years of work for one attacker's machine. Word-and-number
// patterns such as "Password123!" fall well below it.
inline constexpr double kMinPasswordGuessBits = 30.0;
// From here on a password counts as strong rather than fair.
inline constexpr double kStrongPasswordGuessBits = 40.0;

// Empty when the proposed master password is acceptable, otherwise the one message the user
// sees (the first rule it breaks). Lengths and classes count UTF-16 code units; a password that
// meets them is then refused when the strength estimate is below kMinPasswordGuessBits.
QString passwordPolicyViolation(const QString& password);

// The strength estimator's bits for password (0 for an empty one). The estimator reads a
// NUL-terminated UTF-8 copy in a secure buffer, which is zeroed when done.
double passwordGuessBits(const QString& password);

enum class PasswordStrength {
    Weak,  // refused: a rule is broken or it is too easy to guess
    Fair,  // accepted
    Strong // accepted, with a margin
};

// What a strength meter shows for password; Weak exactly when passwordPolicyViolation refuses it.
PasswordStrength passwordStrength(const QString& password);

} // namespace korvex::core
