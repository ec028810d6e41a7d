// Back-end connections kept with a loop (TwKeptLink): taken and given back by its requests,
// watched by its set while they sit idle.
#include "platform/tidewend/tidewend_conn_internal.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

namespace {

// Out of its loop's set and list; the rest of the batch no longer reports it.
void Unlist(TwPlainServer::Loop* l, TwKeptLink* k) {
    epoll_ctl(l->ep, EPOLL_CTL_DEL, k->fd, nullptr);
    PassOver(l, LinkMark(k));
    TakeOutOfList(l->links, k);
    k->loop = nullptr;
    k->waiter = nullptr;
}

// The loop of a request that may keep links: one served on a stack of its own on its
// loop's thread, which alone touches the loop's links meanwhile.
TwPlainServer::Loop* KeepingLoop() { return TwCanPark() ? t_leading : nullptr; }

}  // namespace

TwKeptLink* TwTakeLink(const std::string& origin, std::chrono::seconds maxIdle) {
    TwPlainServer::Loop* l = KeepingLoop();
    if (!l) return nullptr;
    const Clock::time_point now = Clock::now();
    TwKeptLink* found = nullptr;
    for (size_t i = l->links.size(); i-- > 0;) {
        TwKeptLink* k = l->links[i];
        if (!k->idle) continue;
        if (now - k->idleSince > maxIdle) {
            TwDropLink(k);  // moves the last one into this place, which was looked at already
            continue;
        }
        if (k->origin == origin && (!found || k->idleSince > found->idleSince)) found = k;
    }
    if (found) found->idle = false;
    return found;
}

TwKeptLink* TwKeepLink(int fd, const std::string& origin) {
    TwPlainServer::Loop* l = KeepingLoop();
    if (!l) return nullptr;
    TwKeptLink* k = new TwKeptLink;
    k->fd = fd;
    k->origin = origin;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = LinkMark(k);
    if (epoll_ctl(l->ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        delete k;
        return nullptr;
    }
    k->loop = l;
    k->slot = l->links.size();
    l->links.push_back(k);
    return k;
}

void TwGiveLink(TwKeptLink* k, size_t most) {
    TwPlainServer::Loop* l = k->loop;
    assert(l && l == t_leading && "a link is given back on its loop's thread");
    if (k->ended) return TwDropLink(k);
    k->idle = true;
    k->idleSince = Clock::now();
    size_t idle = 0;
    TwKeptLink* oldest = nullptr;
    for (TwKeptLink* o : l->links) {
        if (!o->idle) continue;
        ++idle;
        if (!oldest || o->idleSince < oldest->idleSince) oldest = o;
    }
    if (idle > most && oldest) TwDropLink(oldest);
}

void TwDropLink(TwKeptLink* k) {
    if (k->loop) Unlist(k->loop, k);
    close(k->fd);
    delete k;
}

void LinkEvent(TwPlainServer::Loop* l, TwKeptLink* k, uint32_t events) {
    assert(k->loop == l);
    (void)l;
    // One a request holds reads its socket itself: a report of what it read already.
    if (!k->idle) return;
    // An idle one that the back end closed, or that has something nobody asked for, is of no
    // more use. A report of what the last request read already leaves nothing to read.
    if (!(events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        char c;
        ssize_t n;
        do n = recv(k->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    }
    TwDropLink(k);
}

void CloseLinks(TwPlainServer::Loop* l) {
    for (TwKeptLink* k : l->links) {
        close(k->fd);
        delete k;
    }
    l->links.clear();
}
