// Answers held to the end of the loop's batch, and the trace lines written before them.
#include "platform/tidewend/tidewend_conn_internal.h"

// Declared, each with what it is for, in tidewend_conn_internal.h.
thread_local std::string t_heldTrace;
thread_local std::vector<TwPlainServer::Conn*> t_held;
thread_local std::string* t_traceSlot = nullptr;

// Writes the lines held for answers not sent yet: before any answer goes out.
void CommitTrace() {
    if (t_heldTrace.empty()) return;
    t_server->onTrace(t_heldTrace);
    t_heldTrace.clear();
    if (t_heldTrace.capacity() > (1u << 18)) std::string().swap(t_heldTrace);
}

std::string*& TwTraceBatchSlot() { return t_traceSlot; }

std::string* TwHeldTrace() { return t_leading && t_server->onTrace ? &t_heldTrace : nullptr; }

std::string& TwTraceBatchBuffer() {
    thread_local std::string batch;
    return t_job ? t_job->batch : batch;
}

// Writes the lines the thread holds, then sends the answers held for them. Runs at the end
// of each batch and before the thread lets go of its loop, which it still holds.
void TwPlainServer::Release(Loop* l) {
    CommitTrace();
    for (Conn* c : t_held) {
        c->held = false;
        SendUnsent(l, c);
    }
    t_held.clear();
}

// True once the connection's answer is out (its lines were written before it was first
// sent: see Release). A client that does not take it all now gets
// the rest when the connection becomes writable, within the time a write may take; one
// that broke is closed after the batch, in which it may still have an event.
bool TwPlainServer::SendUnsent(Loop* l, Conn* c) {
    size_t done = 0;
    ssize_t n = 0;
    short wait = 0;
    while (done < c->unsent.size() && (n = WriteSome(c, c->unsent.data() + done, c->unsent.size() - done, &wait)) > 0)
        done += static_cast<size_t>(n);
    if (done == c->unsent.size()) {
        c->unsent.clear();
        if (c->unsent.capacity() > kOutBuffer / 4) std::string().swap(c->unsent);
        return true;
    }
    if (n == kWouldBlock) {
        c->unsent.erase(0, done);
        c->deadline = Clock::now() + std::chrono::milliseconds(limits_.ioTimeoutMs);
        l->nextCheck = std::min(l->nextCheck, c->deadline);
        return false;
    }
    c->unsent.clear();
    if (!c->again) {
        c->again = true;
        c->outcome = kCloseHard;
        l->again.push_back(c);
    }
    return false;
}
