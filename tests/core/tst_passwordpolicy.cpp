/*
 * Checks the password policy and the strength meter with data-driven rows. violation() compares
 * the single message the policy reports with the expected one, where an empty string means the
 * password is accepted. strength() checks the meter's level and also that Weak coincides with a
 * refusal. Rows cover length counted in UTF-16 units, character classes judged by Unicode
 * category, the order in which broken rules are reported, and guessable passwords that meet every
 * character rule.
 */
#include "core/PasswordPolicy.h"

#include <QTest>

using korvex::core::passwordPolicyViolation;
using korvex::core::PasswordStrength;
using korvex::core::passwordStrength;

// Lets QTest::addColumn and QFETCH carry PasswordStrength values in the data rows.
Q_DECLARE_METATYPE(PasswordStrength)

namespace {

// These texts must match the policy's messages character for character, because violation()
// compares whole strings.
const QString kLength = QStringLiteral("Must be at least 12 characters.");
const QString kUpper = QStringLiteral("Must include at least one uppercase letter.");
const QString kLower = QStringLiteral("Must include at least one lowercase letter.");
const QString kDigit = QStringLiteral("Must include at least one number.");
const QString kSymbol = QStringLiteral("Must include at least one symbol (e.g. !@#$%).");
// This message only appears once every character rule is met, as the "weak and no symbol" row
// shows by getting kSymbol instead.
const QString kGuessable = QStringLiteral(
    "This password is too easy to guess: it follows a common pattern (a word, a name, a date, a "
    "keyboard row or a well-known password with a few changes). Use a longer phrase of "
    "unrelated words, or more random characters.");

// U+1F600, outside the Basic Multilingual Plane: two UTF-16 units.
const QString kEmoji = QString::fromUtf8("\xF0\x9F\x98\x80");

} // namespace

class TestPasswordPolicy : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void violation_data();
    void violation();
    void strength_data();
    void strength();
};

void TestPasswordPolicy::violation_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");

    // An empty password lacks every class but still hears only about length, so the length rule is
    // reported ahead of the class rules.
    QTest::newRow("empty") << QString() << kLength;
    // Eleven units with all four classes, one short of the minimum of 12.
    QTest::newRow("11 units with every class") << QStringLiteral("Abcdefgh1!x") << kLength;
    // Exactly 12 units is the accepted boundary.
    QTest::newRow("12 units, one of each class plus eight")
        << QStringLiteral("Aa1!qzvkwpmr") << QString();
    QTest::newRow("13 units, no uppercase") << QStringLiteral("abcdefghijk1!") << kUpper;
    // Several rules broken: only the first one in the order is reported...
    QTest::newRow("no uppercase and no digit") << QStringLiteral("abcdefghijk!") << kUpper;
    // ...and fixing it reveals the next.
    QTest::newRow("uppercase added, still no digit") << QStringLiteral("Abcdefghijk!") << kDigit;
    QTest::newRow("no lowercase") << QStringLiteral("ABCDEFGHIJ1!") << kLower;
    QTest::newRow("no symbol") << QStringLiteral("Abcdefghij12") << kSymbol;
    QTest::newRow("space counts as a symbol") << QStringLiteral("Qbzx vkwpm71") << QString();

    // Classes follow the Unicode categories, not ASCII ranges.
    QTest::newRow("accented uppercase is uppercase")
        << QString::fromUtf8("\xC3\x89") + QStringLiteral("qzvkwpmr1!x") << QString();
    // U+0663 is a decimal digit (category Nd) and satisfies the digit rule; U+00B2 below is an
    // "other number" (No) and does not.
    QTest::newRow("Arabic-Indic digit is a digit")
        << QStringLiteral("Hqzvkwpmrx!") + QChar(0x0663) << QString();
    QTest::newRow("superscript two is not a digit")
        << QStringLiteral("Abcdefghij!") + QChar(0x00B2) << kDigit;
    // U+01C5 is a titlecase letter (Lt), so with no other capital the uppercase rule fails.
    QTest::newRow("titlecase letter is not uppercase")
        << QChar(0x01C5) + QStringLiteral("bcdefghij1!") << kUpper;
    // U+4E2D is an "other letter" (Lo): neither upper nor lower case, it fills the symbol class.
    QTest::newRow("CJK ideograph is a symbol, not a letter")
        << QStringLiteral("Hqzvkwpmrx1") + QChar(0x4E2D) << QString();
    // Ten ideographs plus "A1" make 12 units with an uppercase letter, a digit and symbols, yet no
    // lowercase letter.
    QTest::newRow("CJK ideographs do not supply a lowercase letter")
        << QString(10, QChar(0x4E2D)) + QStringLiteral("A1") << kLower;

    // Outside the BMP: two units of length, both symbols.
    QTest::newRow("astral character completes 12 units as the symbol")
        << QStringLiteral("Hqzvkwpmr1") + kEmoji << QString();
    // Nine ASCII units plus the two-unit emoji give 11, so length counts UTF-16 units, not code
    // points.
    QTest::newRow("astral character, 11 units") << QStringLiteral("Abcdefgh1") + kEmoji << kLength;
    QTest::newRow("lone surrogate half is a symbol")
        << QStringLiteral("Hqzvkwpmrx1") + QChar(0xD800) << QString();
    QTest::newRow("NUL inside is a symbol, and the estimate reads past it")
        << QStringLiteral("Hqzvkwpmrx1") + QChar(0) << QString();

    // Every character rule met, and still refused: the estimator knows these patterns.
    QTest::newRow("common password with a digit and a symbol")
        << QStringLiteral("Password123!") << kGuessable;
    QTest::newRow("substitutions and a year") << QStringLiteral("P@ssw0rd2024!") << kGuessable;
    QTest::newRow("keyboard row") << QStringLiteral("Qwerty123456!") << kGuessable;
    QTest::newRow("month and year") << QStringLiteral("January1990!") << kGuessable;
    // Same four classes as the accepted 12-unit row above, but the repeated letters make it
    // guessable.
    QTest::newRow("repeated letter") << QStringLiteral("Aa1!aaaaaaaa") << kGuessable;
    QTest::newRow("the program's own name") << QStringLiteral("Zelvora2026!") << kGuessable;
    // The rules come first: a weak password that also breaks one hears about the rule.
    QTest::newRow("weak and no symbol") << QStringLiteral("Password1234") << kSymbol;
    // Long phrases of unrelated words pass, as do random characters.
    QTest::newRow("long random phrase")
        << QStringLiteral("correct horse battery staple A1!") << QString();
    QTest::newRow("words, digits, symbols")
        << QStringLiteral("Quartz-Lantern-Meadow-71!") << QString();
    // Only the beginning of an overlong text is estimated; it is judged, not refused for size.
    QTest::newRow("longer than a field takes")
        << QStringLiteral("Hqzvkwpmrx1!") + QString(2000, QLatin1Char('z')) << QString();
}

// An empty expected string stands for an accepted password.
void TestPasswordPolicy::violation() {
    QFETCH(QString, password);
    QFETCH(QString, expected);
    QCOMPARE(passwordPolicyViolation(password), expected);
}

// The meter agrees with the policy: Weak is exactly "refused".
void TestPasswordPolicy::strength_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<PasswordStrength>("expected");
    QTest::newRow("empty") << QString() << PasswordStrength::Weak;
    // No uppercase, digit or symbol: the meter reports Weak for any rule refusal, however hard the
    // phrase is to guess.
    QTest::newRow("refused by a rule, though hard to guess")
        << QStringLiteral("correct horse battery staple") << PasswordStrength::Weak;
    QTest::newRow("refused as guessable")
        << QStringLiteral("Password123!") << PasswordStrength::Weak;
    QTest::newRow("accepted, no margin")
        << QStringLiteral("Tr0ub4dour&3xx") << PasswordStrength::Fair;
    QTest::newRow("accepted with a margin")
        << QStringLiteral("Quartz-Lantern-Meadow-71!") << PasswordStrength::Strong;
}

void TestPasswordPolicy::strength() {
    QFETCH(QString, password);
    QFETCH(PasswordStrength, expected);
    QCOMPARE(passwordStrength(password), expected);
    // Ties the meter to the policy on every row: Weak if and only if the policy reports some
    // message.
    QCOMPARE(passwordStrength(password) == PasswordStrength::Weak,
             !passwordPolicyViolation(password).isEmpty());
}

QTEST_GUILESS_MAIN(TestPasswordPolicy)
#include "tst_passwordpolicy.moc"
