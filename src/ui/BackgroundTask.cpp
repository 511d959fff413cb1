/*
 * Runs long vault transfers on a worker thread while the interface thread keeps painting and
 * handling session events, but not user input. run starts the worker and waits kShowDelayMs. If
 * the work is still going, it shows a modal ProgressDialog that polls the shared TransferProgress
 * and closes itself once the worker marks the task finished. The worker is then joined, and any
 * exception it threw is rethrown on the caller's thread. gRunning marks the task in flight for
 * nested runs, stopAndWait and isRunning. BatchPosition and WorkingState are scoped helpers that
 * set the batch line and disable a dialog while work runs.
 */
#include "ui/BackgroundTask.h"

#include "ui/DataSizeText.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

namespace korvex::ui {

namespace {

// How often waitWithoutInput rechecks its condition, which bounds how late it notices the end.
constexpr int kPollMs = 15;
// Interval at which the dialog rereads the progress.
constexpr int kRefreshMs = 100;
// The bar runs from 0 to 1000, so it moves in tenths of a percent.
constexpr int kBarSteps = 1000;

// The task the worker is on; touched only on the interface thread.
struct Running {
    std::thread thread;
    vault::TransferProgress* progress = nullptr;
    // Atomic because the worker sets it while the interface thread reads it; failure is read only
    // after the join.
    std::atomic<bool> finished{false};
    std::exception_ptr failure;
};
// Points at the Running on run()'s stack and is cleared before run returns, so it is non-null only
// while a task is in flight.
Running* gRunning = nullptr;
// Given to the TransferProgress of every later top-level run.
vault::TransferProgress::Observer gObserver;
// The batch the tasks started now belong to: file gBatchPosition of gBatchCount.
qsizetype gBatchPosition = 0;
qsizetype gBatchCount = 0;

// The modal face of a task that takes a while. Closing it (Escape, the window's close button)
// is Cancel; it goes away by itself once the work has ended.
class ProgressDialog : public QDialog {
public:
    ProgressDialog(QWidget* parent, const QString& title, const QString& subject, Running& running)
        : QDialog(parent), running_(running) {
        setObjectName(QStringLiteral("transferProgressDialog"));
        setWindowTitle(title);
        setModal(true);
        setMinimumWidth(420);

        auto* batchLabel = new QLabel(this);
        batchLabel->setObjectName(QStringLiteral("transferBatchLabel"));
        batchLabel->setProperty("role", QStringLiteral("subtext"));
        // With no batch, or a batch of one (count 0 or 1), the line stays hidden.
        batchLabel->setVisible(gBatchCount > 1);
        if (gBatchCount > 1)
            batchLabel->setText(tr("File %1 of %2").arg(gBatchPosition).arg(gBatchCount));
        auto* subjectLabel = new QLabel(subject, this);
        subjectLabel->setObjectName(QStringLiteral("transferSubjectLabel"));
        subjectLabel->setTextFormat(Qt::PlainText);
        subjectLabel->setWordWrap(true);
        stepLabel_ = new QLabel(this);
        stepLabel_->setObjectName(QStringLiteral("transferStepLabel"));
        stepLabel_->setTextFormat(Qt::PlainText);
        // The look comes from the style sheet, like every other control.
        bar_ = new QProgressBar(this);
        bar_->setObjectName(QStringLiteral("transferProgressBar"));
        bar_->setAccessibleName(tr("Progress"));
        bar_->setRange(0, kBarSteps);
        // The step line above says how far in words.
        bar_->setTextVisible(false);
        cancelReasonLabel_ = new QLabel(this);
        cancelReasonLabel_->setObjectName(QStringLiteral("transferCancelReasonLabel"));
        cancelReasonLabel_->setProperty("role", QStringLiteral("subtext"));
        cancelReasonLabel_->setWordWrap(true);
        cancelReasonLabel_->hide();
        cancelButton_ = new QPushButton(tr("Cancel"), this);
        cancelButton_->setObjectName(QStringLiteral("transferCancelButton"));
        cancelButton_->setAccessibleName(tr("Cancel"));
        cancelButton_->setAutoDefault(false);
        connect(cancelButton_, &QPushButton::clicked, this, [this] { requestCancel(); });

        auto* buttons = new QHBoxLayout;
        buttons->addWidget(cancelReasonLabel_, 1);
        buttons->addStretch();
        buttons->addWidget(cancelButton_);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(batchLabel);
        layout->addWidget(subjectLabel);
        layout->addWidget(stepLabel_);
        layout->addWidget(bar_);
        layout->addLayout(buttons);

        auto* refresh = new QTimer(this);
        connect(refresh, &QTimer::timeout, this, [this] { refreshFromProgress(); });
        refresh->start(kRefreshMs);
        refreshFromProgress();
    }

    // Escape or the close button during work only asks for a stop; the dialog goes away once
    // refreshFromProgress sees the task finished.
    void reject() override {
        if (running_.finished.load())
            QDialog::reject();
        else
            requestCancel();
    }

private:
    void requestCancel() {
        // Work past its stoppable point ignores Cancel; the button is disabled as well.
        if (!running_.progress->stoppable())
            return;
        running_.progress->requestStop();
        refreshFromProgress();
    }

    void refreshFromProgress() {
        if (running_.finished.load()) {
            accept();
            return;
        }
        const vault::TransferProgress& progress = *running_.progress;
        const vault::TransferStep step = progress.step();
        const qint64 total = progress.total();
        // Clamping keeps text and bar at or below 100%. Example: 300 of 1200 bytes gives a bar
        // value of 250.
        const qint64 done = std::min(progress.done(), total);
        QString text = BackgroundTask::stepText(step);
        // A step over the same bytes several times counts each pass on its own.
        if (progress.passes() > 1)
            text = tr("%1, pass %2 of %3").arg(text).arg(progress.pass()).arg(progress.passes());
        if (total > 0)
            text = tr("%1 -- %2 of %3").arg(text, dataSizeText(done), dataSizeText(total));
        const bool stopping = progress.stopRequested();
        // While stopping, this text replaces the step, pass and size text.
        if (stopping)
            text = tr("Stopping...");
        stepLabel_->setText(text);
        // With an unknown total (0) the bar stays empty instead of dividing by zero.
        bar_->setValue(total > 0 ? int(double(done) / double(total) * kBarSteps) : 0);
        const bool stoppable = progress.stoppable();
        cancelButton_->setEnabled(stoppable && !stopping);
        // Work that may no longer stop says why Cancel is off.
        const QString reason = stoppable ? QString() : BackgroundTask::whyNoCancel(step);
        cancelReasonLabel_->setText(reason);
        cancelReasonLabel_->setVisible(!reason.isEmpty());
        cancelButton_->setToolTip(reason);
    }

    Running& running_;
    QLabel* stepLabel_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QLabel* cancelReasonLabel_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};

void joinWorker(Running& running) {
    if (running.thread.joinable())
        running.thread.join();
}

} // namespace

void BackgroundTask::run(QWidget* parent, const QString& title, const QString& subject,
                         vault::TransferProgress& progress, const std::function<void()>& work) {
    // A run started while another is in flight does its work right here, with no second thread or
    // dialog.
    if (gRunning != nullptr) {
        work();
        return;
    }
    if (gObserver)
        progress.setObserver(gObserver);
    Running running;
    running.progress = &progress;
    try {
        // The thread holds running and work by reference, which run keeps alive by joining before
        // it returns.
        running.thread = std::thread([&running, &work] {
            try {
                work();
            } catch (...) {
                running.failure = std::current_exception();
            }
            running.finished.store(true);
        });
    } catch (const std::system_error&) {
        // No thread to be had: the work is done here, with the window still.
        work();
        return;
    }
    // Set only after the thread exists, so the fallback path never publishes it.
    gRunning = &running;

    // A short task ends before anything is shown. Meanwhile the window is painted and the
    // session's events (a lock, a suspend) are handled; what the user does waits.
    const QDeadlineTimer showAt(kShowDelayMs);
    // Example: a task that ends within kShowDelayMs never shows a dialog.
    waitWithoutInput([&] { return running.finished.load() || showAt.hasExpired(); });
    if (!running.finished.load()) {
        ProgressDialog dialog(parent, title, subject, running);
        dialog.exec();
    }
    // The join always happens before gRunning is cleared, so stopAndWait never sees a Running that
    // has gone away.
    joinWorker(running);
    gRunning = nullptr;
    if (running.failure)
        std::rethrow_exception(running.failure);
}

void BackgroundTask::waitWithoutInput(const std::function<bool()>& finished) {
    // An already finished condition returns without starting an event loop.
    if (finished())
        return;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (finished())
            loop.quit();
    });
    poll.start(kPollMs);
    // Clicks and keys wait until the loop ends; timers, painting and other events are still
    // delivered.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

void BackgroundTask::stopAndWait() {
    if (gRunning == nullptr)
        return;
    // Blocks until the worker returns. joinWorker's joinable check then lets run's own join pass
    // without waiting again.
    gRunning->progress->requestStop();
    joinWorker(*gRunning);
}

bool BackgroundTask::isRunning() {
    // Becomes false as soon as the worker sets finished, even before run has joined it.
    return gRunning != nullptr && !gRunning->finished.load();
}

void BackgroundTask::setObserver(vault::TransferProgress::Observer observer) {
    gObserver = std::move(observer);
}

WorkingState::WorkingState(QWidget* dialog, QAbstractButton* button, const QString& text)
    : button_(button), buttonText_(button->text()), wait_(&BackgroundTask::waitWithoutInput) {
    // Only direct children that are enabled and not separate windows are disabled and remembered,
    // so the destructor re-enables exactly those.
    for (QWidget* child : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->isEnabled() && !child->isWindow()) {
            child->setEnabled(false);
            switchedOff_.append(child);
        }
    }
    button_->setText(text);
    QApplication::setOverrideCursor(Qt::BusyCursor);
}

WorkingState::~WorkingState() {
    // Pending events are delivered while the widgets are still disabled, so input queued during
    // the work does not reach live controls.
    QCoreApplication::processEvents();
    QApplication::restoreOverrideCursor();
    button_->setText(buttonText_);
    // QPointer skips children deleted while the work ran.
    for (const QPointer<QWidget>& child : switchedOff_) {
        if (child)
            child->setEnabled(true);
    }
}

QString BackgroundTask::stepText(vault::TransferStep step) {
    switch (step) {
    case vault::TransferStep::Starting:
        break;
    case vault::TransferStep::Encrypting:
        return QCoreApplication::translate("BackgroundTask", "Encrypting");
    case vault::TransferStep::Decrypting:
        return QCoreApplication::translate("BackgroundTask", "Decrypting");
    case vault::TransferStep::Saving:
        return QCoreApplication::translate("BackgroundTask", "Saving");
    case vault::TransferStep::Erasing:
        return QCoreApplication::translate("BackgroundTask", "Erasing the original");
    case vault::TransferStep::Discarding:
        return QCoreApplication::translate("BackgroundTask", "Removing the unfinished copy");
    }
    // Starting, and any value outside the listed steps, falls through to this text.
    return QCoreApplication::translate("BackgroundTask", "Starting");
}

QString BackgroundTask::whyNoCancel(vault::TransferStep step) {
    switch (step) {
    case vault::TransferStep::Erasing:
        return QCoreApplication::translate("BackgroundTask",
                                           "The erase has started and always finishes.");
    case vault::TransferStep::Discarding:
        return QCoreApplication::translate(
            "BackgroundTask", "The unfinished copy is being overwritten; this always finishes.");
    case vault::TransferStep::Starting:
    case vault::TransferStep::Encrypting:
    case vault::TransferStep::Decrypting:
    case vault::TransferStep::Saving:
        break;
    }
    // The steps that are not erasing or discarding share this reason.
    return QCoreApplication::translate("BackgroundTask", "Saving; this finishes by itself.");
}

// The ProgressDialog constructor reads these values. A nested BatchPosition overwrites them, and
// either destructor resets both to 0, which hides the batch line.
BackgroundTask::BatchPosition::BatchPosition(qsizetype position, qsizetype count) {
    gBatchPosition = position;
    gBatchCount = count;
}

BackgroundTask::BatchPosition::~BatchPosition() {
    gBatchPosition = 0;
    gBatchCount = 0;
}

} // namespace korvex::ui
