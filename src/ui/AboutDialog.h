#pragma once

#include <QDialog>
#include <QString>

namespace korvex::ui {

// The address of the Zelvora project's issue tracker, where users report problems and ask for
// help. The one place it is written: every message that sends the user there takes it from
// here. Empty while the project publishes none; the texts then name the tracker without it.
inline constexpr const char* kIssueTrackerAddress = "";

// Where to report a problem, to end a sentence such as "please report this through %1.":
// "the Zelvora project's issue tracker", followed by its address when there is one.
QString problemReportPlace();

} // namespace korvex::ui

// The version, a one-paragraph description, the license and where to report a problem.
class AboutDialog : public QDialog {
    Q_OBJECT

public:
    explicit AboutDialog(QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
};
