#include "converter/window/conversion_thread.h"

#include "components/quiram_session.h"

namespace quiram::converter {

TConversionThread::TConversionThread() : context_(std::make_unique<QObject>()) {
  thread_.setObjectName("conversion");
  context_->moveToThread(&thread_);
  thread_.start();
}

TConversionThread::~TConversionThread() {
  // Queued behind every job posted so far, so it runs when they are done.
  QMetaObject::invokeMethod(
      context_.get(),
      [] {
        // Only a session that exists: asking for the default session would
        // make one.
        TQUIRAMSession* session = TQUIRAMSession::FindSession(kDefaultSessionName);
        try {
          if (session != nullptr) session->SetActive(false);
        } catch (...) {
        }
      },
      Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
  // The thread has ended, so its object may go from here.
  context_.reset();
}

void TConversionThread::Post(std::function<void()> job) {
  QMetaObject::invokeMethod(context_.get(), std::move(job), Qt::QueuedConnection);
}

}  // namespace quiram::converter
