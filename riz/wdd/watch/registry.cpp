/*
 * Keeps clients and processes in slot arrays, found by key through a hash index, with a min-heap
 * ordering the timed clients by their next check. add() takes a slot, indexes it, links it to its
 * process and goes through replace() to retime(), which sets the deadline and the heap entry;
 * remove() undoes this and frees the slot for reuse. The totals per user and level, and of timed
 * and missed clients, are adjusted along the way, so a record's old values must be counted out
 * before they are overwritten.
 */
#include "riz/wdd/watch/registry.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace riz::wdd {

// ---------------------------------------------------------------------------
// KeyIndex
// ---------------------------------------------------------------------------

uint32_t KeyIndex::find(uint64_t key) const noexcept {
    if (table_.empty()) return kNone;
    const size_t mask = table_.size() - 1;
    // An empty entry ends the search. One is always met, since the table is at most half full, and
    // erase() leaves no gap between a key's home and its entry.
    for (size_t i = mix(key) & mask;; i = (i + 1) & mask) {
        const Entry &e = table_[i];
        if (e.slot == kNone) return kNone;
        if (e.key == key) return e.slot;
    }
}

// Does not look for the key first: inserting one twice would leave two entries, of which erase()
// takes out one.
void KeyIndex::insert(uint64_t key, uint32_t slot) {
    // Kept at most half full, so probes stay short.
    if ((size_ + 1) * 2 > table_.size()) grow();
    // Taken after grow(), which changes the table's size and with it the homes of the keys.
    const size_t mask = table_.size() - 1;
    size_t i = mix(key) & mask;
    while (table_[i].slot != kNone)
        i = (i + 1) & mask;
    table_[i] = Entry{key, slot};
    ++size_;
}

void KeyIndex::erase(uint64_t key) noexcept {
    if (table_.empty()) return;
    const size_t mask = table_.size() - 1;
    size_t hole = mix(key) & mask;
    for (;; hole = (hole + 1) & mask) {
        if (table_[hole].slot == kNone) return;
        if (table_[hole].key == key) break;
    }
    // Backward shift: move later members of the probe run into the hole
    // whenever the hole lies between their home and their position.
    for (size_t next = (hole + 1) & mask; table_[next].slot != kNone; next = (next + 1) & mask) {
        const size_t home = mix(table_[next].key) & mask;
        // With the hole at 3 and an entry at 5, a home of 2 lets the entry move; a home of 5 does
        // not, since a search starting at 5 would pass it by at 3. The second case is a run that
        // wraps: in a table of 64 with the hole at 63 and the entry at 0, home 62 moves and home 0
        // stays.
        const bool movable =
            (next > hole) ? (home <= hole || home > next) : (home <= hole && home > next);
        if (movable) {
            table_[hole] = table_[next];
            hole = next;
        }
    }
    table_[hole].slot = kNone;
    --size_;
}

void KeyIndex::grow() {
    std::vector<Entry, TableAllocator<Entry>> old = std::move(table_);
    // The masks need a power of two, which 64 and its doublings are. The doubled table has room
    // for the old entries, so the insert() calls below, which also count them anew, do not grow it
    // again.
    table_.assign(old.empty() ? 64 : old.size() * 2, Entry{0, kNone});
    size_ = 0;
    for (const Entry &e : old)
        if (e.slot != kNone) insert(e.key, e.slot);
}

// ---------------------------------------------------------------------------
// Clients
// ---------------------------------------------------------------------------

uint32_t Registry::allocateClient() {
    if (!freeClients_.empty()) {
        uint32_t slot = freeClients_.back();
        freeClients_.pop_back();
        return slot;
    }
    // May move the whole array, so a Client reference held across this call is no longer valid.
    // heapPos_ grows along with it, one place per slot.
    clients_.emplace_back();
    heapPos_.push_back(kNone);
    return static_cast<uint32_t>(clients_.size() - 1);
}

void Registry::linkToProcess(uint32_t slot, uint32_t process) {
    Process &p = processes_[process];
    Client &c = clients_[slot];
    c.process = process;
    c.prevInProcess = kNone;
    // New clients go to the head of the list, so clientsOf() gives the newest first.
    c.nextInProcess = p.firstClient;
    if (p.firstClient != kNone) clients_[p.firstClient].prevInProcess = slot;
    p.firstClient = slot;
    ++p.clients;
}

void Registry::unlinkFromProcess(uint32_t slot) {
    Client &c = clients_[slot];
    Process &p = processes_[c.process];
    if (c.prevInProcess != kNone)
        clients_[c.prevInProcess].nextInProcess = c.nextInProcess;
    else
        p.firstClient = c.nextInProcess;
    if (c.nextInProcess != kNone) clients_[c.nextInProcess].prevInProcess = c.prevInProcess;
    --p.clients;
}

uint32_t Registry::add(const ClientFields &fields, uint32_t process, int64_t nowUs) {
    const uint32_t slot = allocateClient();
    clientIndex_.insert(fields.key, slot);
    Client &c = clients_[slot];
    // Must come before linkToProcess(), whose links it would wipe. The fresh record has margin 0,
    // so replace() has no timed client to count out.
    c = Client{};
    c.inUse = true;
    c.key = fields.key;
    c.uid = fields.uid;
    // Set before replace(), which then finds the user unchanged and does not count it twice.
    c.charged = fields.charged;
    countUser(c.charged, +1);
    countLevel(c.level, +1);  // replace() moves it to the level registered
    c.registeredUs = nowUs;
    linkToProcess(slot, process);
    replace(slot, fields, nowUs);
    return slot;
}

uint32_t Registry::clientsOfUser(uint32_t uid) const noexcept {
    const auto it = perUser_.find(uid);
    return it == perUser_.end() ? 0 : it->second;
}

void Registry::countUser(uint32_t uid, int delta) {
    if (delta > 0) {
        ++perUser_[uid];
        return;
    }
    const auto it = perUser_.find(uid);
    if (it != perUser_.end() && --it->second == 0) perUser_.erase(it);
}

// Reads margin and user from the record itself, so replace() calls it once before and once after
// changing them.
void Registry::countTimed(const Client &c, int delta) {
    if (c.marginMs <= 0) return;
    if (delta > 0) {
        ++timed_;
        ++timedPerUser_[c.charged];
        return;
    }
    --timed_;
    const auto it = timedPerUser_.find(c.charged);
    if (it != timedPerUser_.end() && --it->second == 0) timedPerUser_.erase(it);
}

void Registry::replace(uint32_t slot, const ClientFields &fields, int64_t nowUs) {
    Client &c = clients_[slot];
    if (heapPos_[slot] != kNone) heapRemove(slot);
    countTimed(c, -1);
    if (c.charged != fields.charged) {
        countUser(c.charged, -1);
        countUser(fields.charged, +1);
    }
    c.uid = fields.uid;
    c.gid = fields.gid;
    c.charged = fields.charged;
    c.marginMs = fields.marginMs;
    c.heldSilenceUs = -1;
    countTimed(c, +1);
    countLevel(c.level, -1);
    c.level = fields.level;
    countLevel(c.level, +1);
    std::memcpy(c.desc, fields.desc, sizeof c.desc);
    // Ends the text even when the copied bytes hold no terminator.
    c.desc[sizeof c.desc - 1] = '\0';
    c.registeredUs = nowUs;
    retime(slot, nowUs);
}

void Registry::retime(uint32_t slot, int64_t nowUs, int64_t graceUs) {
    Client &c = clients_[slot];
    c.lastPingUs = nowUs;
    // A missed client is off the heap: it leaves the missed count here and gets a new entry below.
    // A held client comes back on the heap the same way.
    if (c.state == ClientState::Missed) --missed_;
    c.state = ClientState::Live;
    if (c.marginMs == 0) {
        if (heapPos_[slot] != kNone) heapRemove(slot);
        return;
    }
    // A margin of 5000 ms timed from 1,000,000 with a grace of 200,000 gives 6,200,000. The grace
    // moves the deadline but not the warning, which at 50 percent is due at 3,500,000.
    c.deadlineUs = nowUs + int64_t{c.marginMs} * 1000 + graceUs;
    const int64_t checkUs = firstCheckUs(c);
    if (heapPos_[slot] == kNone)
        heapInsert(slot, checkUs);
    else if (heap_[heapPos_[slot]].atUs != checkUs) {
        // The check time may never lie after the deadline (or the warning);
        // nor before it, which would look like a ping since (a re-arm, which
        // restarts the window a miss's CPU time is measured over).
        heapRemove(slot);
        heapInsert(slot, checkUs);
    }
}

// Live, with a margin but no heap entry, is the very state held() tests for, so no flag is needed.
// Missed clients are already off the heap.
void Registry::hold(uint32_t slot) {
    Client &c = clients_[slot];
    if (c.marginMs > 0 && c.state == ClientState::Live && heapPos_[slot] != kNone) heapRemove(slot);
}

bool Registry::retimeAfterStall(uint32_t slot, int64_t nowUs, int64_t graceUs,
                                int64_t calmUntilUs) {
    Client &c = clients_[slot];
    if (c.marginMs == 0 || held(slot)) return false;
    // Equal times mean no ping since the last retiming after a stall. A ping changes lastPingUs
    // and so makes the client eligible again.
    if (c.heldSilenceUs == c.lastPingUs && c.deadlineUs <= calmUntilUs) return false;
    retime(slot, nowUs, graceUs);
    // Must follow retime(), which has just moved lastPingUs; the older value would not match at
    // the next stall.
    c.heldSilenceUs = c.lastPingUs;
    return true;
}

size_t Registry::retimeEveryAfterStall(int64_t nowUs, int64_t graceUs, int64_t calmUntilUs) {
    size_t kept = 0;
    // Untimed and held clients are left out here because retimeAfterStall() answers false for them
    // too, and they would be counted as kept.
    for (uint32_t slot = 0; slot < clients_.size(); ++slot)
        if (clients_[slot].inUse && clients_[slot].marginMs > 0 && !held(slot))
            kept += !retimeAfterStall(slot, nowUs, graceUs, calmUntilUs);
    return kept;
}

bool Registry::remove(uint32_t slot) {
    Client &c = clients_[slot];
    if (heapPos_[slot] != kNone) heapRemove(slot);
    // The counts, the index and the process list are all undone from the record's own fields, so
    // this comes before the record is wiped.
    countTimed(c, -1);
    if (c.state == ClientState::Missed) --missed_;
    countUser(c.charged, -1);
    countLevel(c.level, -1);
    clientIndex_.erase(c.key);
    unlinkFromProcess(slot);
    const bool processEmpty = processes_[c.process].clients == 0;
    c = Client{};
    freeClients_.push_back(slot);
    return processEmpty;
}

std::vector<uint32_t> Registry::clientsOf(uint32_t process) const {
    std::vector<uint32_t> slots;
    slots.reserve(processes_[process].clients);
    for (uint32_t s = processes_[process].firstClient; s != kNone; s = clients_[s].nextInProcess)
        slots.push_back(s);
    return slots;
}

// ---------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------

uint32_t Registry::addProcess(const ProcessInfo &info) {
    uint32_t index;
    if (!freeProcesses_.empty()) {
        index = freeProcesses_.back();
        freeProcesses_.pop_back();
    } else {
        processes_.emplace_back();
        index = static_cast<uint32_t>(processes_.size() - 1);
    }
    processIndex_.insert(static_cast<uint32_t>(info.pid), index);
    processes_[index] = Process{};
    processes_[index].info = info;
    processes_[index].inUse = true;
    return index;
}

void Registry::removeProcess(uint32_t index) {
    // The pid is read from the entry, so the index goes first.
    processIndex_.erase(static_cast<uint32_t>(processes_[index].info.pid));
    processes_[index] = Process{};
    freeProcesses_.push_back(index);
}

// ---------------------------------------------------------------------------
// The deadline heap
// ---------------------------------------------------------------------------

void Registry::heapPlace(uint32_t pos, HeapEntry entry) {
    // Writes both arrays together, so that heapPos_ keeps pointing at the entry's real place.
    heap_[pos] = entry;
    heapPos_[entry.slot] = pos;
}

// A four-ary heap: half the levels of a binary one, and the four children
// of an entry side by side. Each level a rekeyed entry moves costs a store
// into the record of the client moved (its heap position), most often a
// cache miss with tens of thousands of clients, so fewer levels are what
// counts.
constexpr uint32_t kHeapArity = 4;

void Registry::siftUp(uint32_t pos) {
    HeapEntry entry = heap_[pos];
    while (pos > 0) {
        // The children of 1 are 5 to 8, and (5 - 1) / 4 and (8 - 1) / 4 both lead back to 1.
        uint32_t parent = (pos - 1) / kHeapArity;
        if (heap_[parent].atUs <= entry.atUs) break;
        heapPlace(pos, heap_[parent]);
        pos = parent;
    }
    // Needed even when nothing moved: for an entry just pushed by heapInsert(), this is what first
    // records its position.
    heapPlace(pos, entry);
}

void Registry::siftDown(uint32_t pos) {
    HeapEntry entry = heap_[pos];
    const uint32_t n = static_cast<uint32_t>(heap_.size());
    for (;;) {
        const uint32_t first = kHeapArity * pos + 1;
        if (first >= n) break;
        // The last group may be short: with 7 entries, position 1 has children 5 and 6 only.
        const uint32_t end = std::min(first + kHeapArity, n);
        uint32_t child = first;
        for (uint32_t c = first + 1; c < end; ++c)
            if (heap_[c].atUs < heap_[child].atUs) child = c;
        if (heap_[child].atUs >= entry.atUs) break;
        heapPlace(pos, heap_[child]);
        pos = child;
    }
    heapPlace(pos, entry);
}

void Registry::heapInsert(uint32_t slot, int64_t atUs) {
    heap_.push_back(HeapEntry{atUs, slot});
    siftUp(static_cast<uint32_t>(heap_.size() - 1));
}

// The slot must be on the heap, as kNone is no valid position; callers test heapPos_ or take the
// slot from the top.
void Registry::heapRemove(uint32_t slot) {
    const uint32_t pos = heapPos_[slot];
    heapPos_[slot] = kNone;
    const HeapEntry last = heap_.back();
    heap_.pop_back();
    if (pos == heap_.size()) return;
    heapPlace(pos, last);
    // The last entry may come from another branch, so it can be earlier than its new parent or
    // later than its new children. siftUp() may move it, hence the fresh lookup for siftDown().
    siftUp(pos);
    siftDown(heapPos_[last.slot]);
}

void Registry::heapRekeyTop(int64_t atUs) {
    // The top has no parent, so whatever the new time, sifting down is enough.
    heap_.front().atUs = atUs;
    siftDown(0);
}

}  // namespace riz::wdd
