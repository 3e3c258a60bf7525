/*
 * Builds a document on one background thread and hands callers the freshest result their wait
 * allows. Each get() takes a numbered ticket and wakes run(), which builds without the lock and
 * then publishes the result with the highest ticket it answers.
 */
#include "panel/app/fresh_document.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

namespace kel::driver {

FreshDocument::FreshDocument(std::function<std::string()> build, std::chrono::milliseconds wait)
    : build_(std::move(build)), wait_(wait) {}

FreshDocument::~FreshDocument() { stop(); }

bool FreshDocument::start() {
  std::lock_guard<std::mutex> guard(lock_);
  if (running_) return true;
  stopping_ = false;
  try {
    builder_ = std::thread(&FreshDocument::run, this);
  } catch (const std::system_error&) {
    return false;
  }
  running_ = true;
  return true;
}

void FreshDocument::stop() {
  std::thread builder;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_) return;
    stopping_ = true;
    // The thread is joined outside the lock, because run() must take the lock again to finish.
    builder.swap(builder_);
  }
  changed_.notify_all();
  builder.join();
  std::lock_guard<std::mutex> guard(lock_);
  running_ = false;
}

std::optional<std::string> FreshDocument::get() {
  std::unique_lock<std::mutex> guard(lock_);
  if (!running_ || stopping_) return std::nullopt;
  const uint64_t ticket = ++asked_;
  changed_.notify_all();
  // The build this ask needs cannot finish before the one running now.
  const auto now = std::chrono::steady_clock::now();
  // The wait counts from the start of the running build: with a 200 ms wait and a build begun 300
  // ms ago, the deadline has already passed.
  const auto until = building_ ? std::min(now, build_started_) + wait_ : now + wait_;
  const bool fresh = changed_.wait_until(guard, until, [&] { return built_ >= ticket || stopping_; });
  if (!fresh) changed_.wait(guard, [&] { return finished_any_ || stopping_; });
  if (!finished_any_ || (stopping_ && built_ < ticket)) return std::nullopt;
  return newest_;
}

void FreshDocument::run() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return stopping_ || asked_ > built_; });
    if (stopping_) return;
    // Taken before the build starts, so asks arriving during it hold higher tickets and trigger
    // one further build.
    const uint64_t answers = asked_;
    building_ = true;
    build_started_ = std::chrono::steady_clock::now();
    guard.unlock();
    std::optional<std::string> document;
    try {
      document = build_();
    } catch (const std::exception&) {
      document.reset();
    }
    guard.lock();
    // A failed build replaces the previous document with nullopt.
    newest_ = std::move(document);
    built_ = answers;
    finished_any_ = true;
    building_ = false;
    changed_.notify_all();
  }
}

}  // namespace kel::driver
