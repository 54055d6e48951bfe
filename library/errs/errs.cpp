/*
 * Implements nullable error handles over shared immutable objects, and faults that carry them as
 * exceptions. Causes form a chain that Is walks by identity, while Recovered and FaultText turn a
 * caught exception back into an error or a text.
 */
#include "library/errs/errs.hpp"

namespace errs {

namespace {

class textError final : public ErrorBase {
 public:
  explicit textError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class wrapError final : public ErrorBase {
 public:
  wrapError(Error cause, std::string text) : cause_(std::move(cause)), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  Error Unwrap() const override { return cause_; }

 private:
  Error cause_;
  std::string text_;
};

}  // namespace

Error ErrorBase::Unwrap() const { return {}; }

std::string Error::Message() const { return impl_ ? impl_->Message() : std::string("<nil>"); }

Error Error::Unwrap() const { return impl_ ? impl_->Unwrap() : Error{}; }

Error New(std::string text) { return Error(std::make_shared<textError>(std::move(text))); }

Error Wrap(Error cause, std::string text) {
  return Error(std::make_shared<wrapError>(std::move(cause), std::move(text)));
}

bool Is(const Error& err, const Error& target) {
  // A null err ends the loop at once, so even two null errors give false.
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

// Compare with these objects, not by text: another New with the same text is a different error.
const Error ErrNoRows = New("sql: no rows in result set");
const Error ErrCanceled = New("context canceled");
const Error ErrDeadlineExceeded = New("context deadline exceeded");
const Error ErrTxDone = New("sql: transaction has already been committed or rolled back");

bool IsCancellation(const Error& err) { return Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded); }

// text_ reads the member because the parameter has been moved from; this relies on err_ being
// declared first.
Fault::Fault(Error err) : err_(std::move(err)), text_(err_.Message()) {}
Fault::Fault(std::string text) : text_(std::move(text)) {}

void Panic(Error err) { throw Fault(std::move(err)); }
void Panic(std::string text) { throw Fault(std::move(text)); }

Error Recovered(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const Fault& f) {
    // A fault raised with a null error holds none, so it comes back as a non-null error with the
    // text <nil>.
    return f.HoldsError() ? f.Err() : New(f.Text());
  } catch (const std::exception& e) {
    return New(e.what());
  } catch (...) {
    return New("unknown fault");
  }
}

std::string FaultText(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const Fault& f) {
    return f.Text();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace errs
