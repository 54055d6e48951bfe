#pragma once
// Reads of one statement carried several at once on one connection. Each
// goes out whole with a sync of its own (BEGIN, the ping, the statement,
// ROLLBACK), so the server finds the next read already queued when it ends
// one and its process does not sleep between them; each reader then reads
// its own answers, in the order the reads were sent. On fibers only: a
// connection in use this way belongs to its thread's event loop.
//
// No cancel request is ever sent while another read is queued behind the
// running one (it could stop that read instead). A reader whose context
// ends leaves at once; the reader after it drops its answers, and the
// connection takes no new reads meanwhile. With nobody after it, the
// connection is cancelled and closed aside. Readers queued behind a read
// that has run for long (a lock, a long statement) leave the same way and
// start again on another connection.
#include <functional>
#include <memory>
#include <string_view>

#include "ctx/context.hpp"
#include "database/postgres/pool.hpp"

namespace postgres {

// Runs the read on a connection this thread already carries reads on, when
// one has room (fewer than the pool's SharedReads in flight), else on one
// taken from the pool. failed tells where it failed, as Conn::Run does; no
// connection to be had, or one lost before any answer of this read, is a
// failure of the start (Failed::Begin): nothing of the read ran.
errs::Result<PgResultPtr> RunShared(const std::shared_ptr<Pool>& pool, const ctx::Context& c, std::string_view sql,
                                    const db::Params& params, const TxStart& start, Failed* failed);

// Runs fn on a thread of its own (a cancel request opens a connection and
// waits for it; never on an I/O thread).
void Aside(std::function<void()> fn);

}  // namespace postgres
