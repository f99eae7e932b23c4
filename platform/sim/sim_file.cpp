// The simulated file service: the real disk behind fault rules and a call log.
#include "platform/sim/sim_file.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/posix_files.h"
#include "platform/sim/scheduler.h"

namespace sim {

using platform::File;
using platform::FileInfo;
using platform::FileMode;

namespace {

// Runs file calls against the real disk, lets a list of fault rules fail them first, and logs what
// came of each. A call takes three steps: decide() picks the rule that fails it, the disk call
// runs if no rule does, and finish() counts the call against the rules, logs it and hands the
// entry to the hook. Two calls bend this: close() reaches the disk even when a rule fails it, and
// a write may put part of its bytes there first. Each step takes the mutex for itself, so the disk
// is used unlocked. The functions at the end reach the one service object, which lives from
// file_begin() to file_end().
struct Rule {
    FileFault fault;
    // Counted down by finish(), one for each matching call; the rule is armed at 0.
    int skip_left = 0;
    // A write budget that starts to shrink only once skip_left is 0. It falls by the bytes really
    // written, not by the bytes asked.
    uint64_t bytes_left = 0;
    // A negative count never runs out, because finish() lowers positive values only.
    int times_left = -1;
    bool spent() const { return times_left == 0; }
};

// Calls without a path, such as host_name, are matched as an empty string: the patterns "" and "*"
// catch them, while "*.zil" does not.
bool matches(const std::string& pattern, const std::string& path) {
    return pattern.empty() || ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
}

// Set while the calling thread runs the on_call hook.
thread_local bool t_in_hook = false;

// What the rules decided for one call.
struct Verdict {
    int error = 0;
    // finish() only compares this address and never follows it, since clear_rules() may have freed
    // the rule between the two steps.
    Rule* rule = nullptr;       // the rule that fails it
    // Equals the full size when no rule fails the write, and is 0 for a failed call of another
    // kind.
    uint64_t allowed = 0;       // Write: bytes that go through before the failure
};

class SimFiles : public platform::Files {
public:
    explicit SimFiles(const FileConfig& c) : config_(c) {
        for (const FileFault& f : c.faults) add(f);
    }

    void add(const FileFault& f) {
        std::lock_guard<std::mutex> g(mutex_);
        // A negative skip counts as 0. Each rule has its own allocation, so its address holds
        // while the vector grows, which Verdict::rule depends on.
        rules_.push_back(std::make_unique<Rule>(Rule{f, std::max(f.skip, 0), f.after_bytes, f.times}));
    }
    void clear_rules() {
        std::lock_guard<std::mutex> g(mutex_);
        rules_.clear();
    }
    void set_host(const std::string& name, int error) {
        std::lock_guard<std::mutex> g(mutex_);
        config_.host_name = name;
        config_.host_name_error = error;
    }
    // Returns a copy made under the lock, so the caller can walk it while later calls add to the
    // log.
    std::vector<FileCall> calls() {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_;
    }
    void clear_calls() {
        std::lock_guard<std::mutex> g(mutex_);
        calls_.clear();
    }

    int open(const std::string& path, FileMode mode, File* out, unsigned create_mode) override {
        *out = File{};
        Verdict v = decide(FileOp::Open, path, {}, 0);
        int rc = v.error ? v.error : disk_.open(path, mode, out, create_mode);
        // Only a successful open is remembered. Later calls carry just the handle, and path_of()
        // turns its id back into this path for the rules and the log.
        if (rc == 0) {
            std::lock_guard<std::mutex> g(mutex_);
            paths_[out->id] = path;
        }
        finish(v, entry(FileOp::Open, path), rc, 0);
        return rc;
    }
    int write(File f, const void* data, size_t n, size_t* written) override {
        // The offset -1 selects the plain write in do_write() and is logged as "no offset".
        return do_write(f, -1, data, n, written);
    }
    int write_at(File f, uint64_t offset, const void* data, size_t n, size_t* written) override {
        // Clamped because an offset above INT64_MAX would turn negative in the cast and be taken
        // for a plain write at the current position.
        return do_write(f, int64_t(std::min<uint64_t>(offset, INT64_MAX)), data, n, written);
    }
    int read_at(File f, uint64_t offset, void* data, size_t n, size_t* got) override {
        if (got) *got = 0;
        const std::string path = path_of(f);
        // The size is passed as 0 because byte budgets apply to writes only: a rule fails a read
        // whole or not at all.
        Verdict v = decide(FileOp::Read, path, {}, 0);
        size_t done = 0;
        int rc = v.error ? v.error : disk_.read_at(f, offset, data, n, &done);
        if (got) *got = done;
        FileCall c = entry(FileOp::Read, path);
        c.offset = int64_t(std::min<uint64_t>(offset, INT64_MAX));
        c.bytes = n;
        finish(v, std::move(c), rc, done);
        return rc;
    }
    int read(File f, void* data, size_t n, size_t* got) override {
        if (got) *got = 0;
        const std::string path = path_of(f);
        Verdict v = decide(FileOp::Read, path, {}, 0);
        size_t done = 0;
        int rc = v.error ? v.error : disk_.read(f, data, n, &done);
        if (got) *got = done;
        FileCall c = entry(FileOp::Read, path);
        c.bytes = n;
        finish(v, std::move(c), rc, done);
        return rc;
    }
    int size(File f, uint64_t* bytes) override {
        return simple(FileOp::Size, path_of(f), [&] { return disk_.size(f, bytes); });
    }
    int truncate(File f, uint64_t bytes) override {
        const std::string path = path_of(f);
        Verdict v = decide(FileOp::Truncate, path, {}, 0);
        int rc = v.error ? v.error : disk_.truncate(f, bytes);
        FileCall c = entry(FileOp::Truncate, path);
        c.offset = int64_t(std::min<uint64_t>(bytes, INT64_MAX));
        finish(v, std::move(c), rc, 0);
        return rc;
    }
    int sync(File f) override {
        return simple(FileOp::Sync, path_of(f), [&] { return disk_.sync(f); });
    }
    int set_mode(File f, unsigned mode) override {
        return simple(FileOp::SetMode, path_of(f), [&] { return disk_.set_mode(f, mode); });
    }
    int set_group(File f, int64_t group) override {
        return simple(FileOp::SetGroup, path_of(f), [&] { return disk_.set_group(f, group); });
    }
    int lock(File f) override {
        // The rules are consulted once, before the wait begins, and the log entry is made after it
        // ends, so its time is when the lock was obtained or refused.
        return simple(FileOp::Lock, path_of(f), [&] {
            // Never block the one running participant: others get their turn meanwhile.
            for (;;) {
                // Only EWOULDBLOCK means another holder and another round; success or a different
                // error ends the loop. There is no limit on the number of rounds.
                int rc = disk_.try_lock(f);
                if (rc != EWOULDBLOCK) return rc;
                platform::sleep_for_ns(1000000);
            }
        });
    }
    int close(File* f) override {
        // Path and id are read before the disk call, which gets the handle by pointer and may
        // change it.
        const std::string path = path_of(*f);
        Verdict v = decide(FileOp::Close, path, {}, 0);
        const int id = f->id;
        int rc = disk_.close(f);  // released whatever the rules say
        // An error from the disk itself takes precedence; the rule's error is reported only when
        // the real close succeeded.
        if (rc == 0 && v.error) rc = v.error;
        {
            std::lock_guard<std::mutex> g(mutex_);
            // Forgotten even after a failed close, so a later file with the same id does not start
            // out under the old path.
            paths_.erase(id);
        }
        finish(v, entry(FileOp::Close, path), rc, 0);
        return rc;
    }

    int info(const std::string& path, FileInfo* out) override {
        *out = FileInfo{};
        return simple(FileOp::Info, path, [&] { return disk_.info(path, out); });
    }
    bool exists(const std::string& path) override {
        bool there = false;
        // The lambda returns 0 for a missing file too, so a plain "no" is not logged as an error.
        // When a rule fails the call the lambda is skipped and the answer stays false.
        simple(FileOp::Exists, path, [&] {
            there = disk_.exists(path);
            return 0;
        });
        return there;
    }
    bool same_file(const std::string& a, const std::string& b) override {
        bool same = false;
        // Goes through decide() and finish() directly because simple() carries one path only, and
        // a rule may match either name.
        Verdict v = decide(FileOp::SameFile, a, b, 0);
        int rc = v.error;
        if (!rc) same = disk_.same_file(a, b);
        FileCall c = entry(FileOp::SameFile, a);
        c.to = b;
        finish(v, std::move(c), rc, 0);
        return same;
    }
    int read_link(const std::string& path, std::string* target) override {
        target->clear();
        return simple(FileOp::ReadLink, path, [&] { return disk_.read_link(path, target); });
    }
    int rename(const std::string& from, const std::string& to, bool replace) override {
        Verdict v = decide(FileOp::Rename, from, to, 0);
        int rc = v.error ? v.error : disk_.rename(from, to, replace);
        // The second name must be in the entry as well: finish() matches the rules again from the
        // entry, and has to find the same ones decide() found.
        FileCall c = entry(FileOp::Rename, from);
        c.to = to;
        finish(v, std::move(c), rc, 0);
        return rc;
    }
    int remove(const std::string& path) override {
        return simple(FileOp::Remove, path, [&] { return disk_.remove(path); });
    }
    int create_folders(const std::string& path, unsigned mode) override {
        return simple(FileOp::CreateFolder, path, [&] { return disk_.create_folders(path, mode); });
    }
    int sync_folder(const std::string& path) override {
        return simple(FileOp::SyncFolder, path, [&] { return disk_.sync_folder(path); });
    }
    int list_folder(const std::string& path, std::vector<std::string>* names) override {
        names->clear();
        return simple(FileOp::ListFolder, path, [&] { return disk_.list_folder(path, names); });
    }
    int current_folder(std::string* path) override {
        return simple(FileOp::CurrentFolder, {}, [&] { return disk_.current_folder(path); });
    }
    int change_folder(const std::string& path) override {
        return simple(FileOp::ChangeFolder, path, [&] { return disk_.change_folder(path); });
    }
    int host_name(std::string* name) override {
        std::string fixed;
        int fixed_error = 0;
        {
            // Copied in a scope of its own because simple() locks the same mutex, which is not
            // recursive; holding it here would deadlock.
            std::lock_guard<std::mutex> g(mutex_);
            fixed = config_.host_name;
            fixed_error = config_.host_name_error;
        }
        return simple(FileOp::HostName, {}, [&] {
            // The order of precedence is a fault rule, the configured error, the configured name,
            // then the real machine's name. The configured error is logged without the injected
            // mark, as no rule produced it.
            if (fixed_error) return fixed_error;
            if (fixed.empty()) return disk_.host_name(name);
            *name = fixed;
            return 0;
        });
    }

private:
    std::string path_of(File f) {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = paths_.find(f.id);
        // An unknown or closed handle gives an empty path, which rules with a real file name in
        // their pattern do not match.
        return it == paths_.end() ? std::string() : it->second;
    }

    FileCall entry(FileOp op, const std::string& path) {
        FileCall c;
        c.op = op;
        c.path = path;
        return c;
    }

    // Consults the rules without changing them (finish() counts the call).
    Verdict decide(FileOp op, const std::string& path, const std::string& to, uint64_t n) {
        std::lock_guard<std::mutex> g(mutex_);
        Verdict v;
        v.allowed = n;
        for (auto& up : rules_) {
            Rule& r = *up;
            if (r.spent() || r.fault.op != op || r.skip_left > 0) continue;
            if (!matches(r.fault.path, path) && (to.empty() || !matches(r.fault.path, to))) continue;
            // A write that exactly uses up the budget still passes, and an empty write is never
            // failed. With after_bytes 100 and writes of 40, the first two leave 20; the third has
            // 20 bytes allowed and then fails; later ones have 0 allowed.
            if (op == FileOp::Write && (n == 0 || r.bytes_left >= n)) continue;  // it still fits
            uint64_t allowed = op == FileOp::Write ? std::min(r.bytes_left, n) : 0;
            // Of several matching rules, the one that lets the fewest bytes through decides, and
            // the earlier rule wins a tie. Outside writes the allowance is 0 for each, so the
            // first matching rule decides.
            if (!v.rule || allowed < v.allowed) {
                v.rule = &r;
                v.allowed = allowed;
                v.error = r.fault.error;
            }
        }
        if (!v.rule) v.allowed = n;
        return v;
    }

    // Counts the call against the rules, logs it and shows it to the hook.
    void finish(const Verdict& v, FileCall c, int rc, uint64_t done) {
        std::unique_lock<std::mutex> g(mutex_);
        for (auto& up : rules_) {
            Rule& r = *up;
            if (r.spent() || r.fault.op != c.op) continue;
            if (!matches(r.fault.path, c.path) && (c.to.empty() || !matches(r.fault.path, c.to))) continue;
            // Lowered after the decision: with skip 2, the first two matching calls see 2 and 1
            // and pass, and the third sees 0 and fails. A skipped write takes nothing from the
            // byte budget.
            if (r.skip_left > 0) {
                --r.skip_left;
                continue;
            }
            // Each armed rule that matches pays for the bytes, not just the one that decided. The
            // min keeps the unsigned count from wrapping below 0.
            if (c.op == FileOp::Write) r.bytes_left -= std::min(r.bytes_left, done);
            // Only the rule that decided uses up one of its times; other rules matching the same
            // call keep theirs.
            if (&r == v.rule && r.times_left > 0) --r.times_left;
        }
        c.done = done;
        c.error = rc;
        // A different error from the disk, which do_write() and close() prefer over the rule's, is
        // not marked as injected.
        c.injected = v.error != 0 && rc == v.error;
        c.time_ns = detail::g_world ? detail::g_world->now.load(std::memory_order_relaxed) : 0;
        detail::Participant* me = detail::self();
        c.thread = me ? me->name : "?";
        calls_.push_back(c);
        // File calls made by the hook end here, logged but not passed on; otherwise the hook would
        // call itself without end.
        if (!config_.on_call || t_in_hook) return;
        auto hook = config_.on_call;
        // The hook may use this service again, and that takes the mutex, so it runs unlocked on
        // copies of the hook and the entry.
        g.unlock();
        // A guard object, so the flag is cleared even if the hook throws.
        struct InHook {
            InHook() { t_in_hook = true; }
            ~InHook() { t_in_hook = false; }
        } in_hook;
        hook(c);
    }

    // The common path for calls with one path and no byte count. The callable returns 0 or an
    // errno and does not run when a rule fails the call.
    template <typename Call>
    int simple(FileOp op, const std::string& path, Call call) {
        Verdict v = decide(op, path, {}, 0);
        int rc = v.error ? v.error : call();
        finish(v, entry(op, path), rc, 0);
        return rc;
    }

    int do_write(File f, int64_t offset, const void* data, size_t n, size_t* written) {
        if (written) *written = 0;
        const std::string path = path_of(f);
        Verdict v = decide(FileOp::Write, path, {}, n);
        size_t done = 0;
        int rc = 0;
        // The disk is skipped only when a rule fails the write with nothing allowed. An empty
        // write that no rule fails still reaches the disk.
        if (v.allowed > 0 || !v.error) {
            size_t part = size_t(v.allowed);
            rc = offset < 0 ? disk_.write(f, data, part, &done)
                            : disk_.write_at(f, uint64_t(offset), data, part, &done);
        }
        // The rule's error is added after its allowed part was written; a real error while writing
        // that part is kept instead.
        if (rc == 0) rc = v.error;
        if (written) *written = done;
        FileCall c = entry(FileOp::Write, path);
        c.offset = offset;
        c.bytes = n;
        bool keep;
        {
            std::lock_guard<std::mutex> g(mutex_);
            keep = config_.keep_data;
        }
        // Keeps all n bytes as given, even when fewer reached the disk.
        if (keep) c.data.assign(static_cast<const char*>(data), n);
        finish(v, std::move(c), rc, done);
        return rc;
    }

    platform::PosixFiles& disk_ = platform::disk_files();
    std::mutex mutex_;  // guards everything below; never held across a disk call
    FileConfig config_;
    std::vector<std::unique_ptr<Rule>> rules_;
    std::map<int, std::string> paths_;  // open files: id -> path opened
    std::vector<FileCall> calls_;
};

// Null while no world runs; files() turns a call made then into a fatal stop.
std::unique_ptr<SimFiles> g_files;

SimFiles& files() {
    if (!g_files) detail::fatal("the simulation is not running");
    return *g_files;
}

}  // namespace

const char* file_op_name(FileOp op) {
    switch (op) {
    case FileOp::Open: return "open";
    case FileOp::Write: return "write";
    case FileOp::Read: return "read";
    case FileOp::Size: return "size";
    case FileOp::Truncate: return "truncate";
    case FileOp::Sync: return "sync";
    case FileOp::SetMode: return "set_mode";
    case FileOp::SetGroup: return "set_group";
    case FileOp::Lock: return "lock";
    case FileOp::Close: return "close";
    case FileOp::Info: return "info";
    case FileOp::Exists: return "exists";
    case FileOp::SameFile: return "same_file";
    case FileOp::ReadLink: return "read_link";
    case FileOp::Rename: return "rename";
    case FileOp::Remove: return "remove";
    case FileOp::CreateFolder: return "create_folder";
    case FileOp::SyncFolder: return "sync_folder";
    case FileOp::ListFolder: return "list_folder";
    case FileOp::CurrentFolder: return "current_folder";
    case FileOp::HostName: return "host_name";
    case FileOp::ChangeFolder: return "change_folder";
    }
    return "?";
}

std::string file_call_text(const FileCall& c) {
    std::string s = file_op_name(c.op);
    if (!c.path.empty()) s += " " + c.path;
    if (!c.to.empty()) s += " -> " + c.to;
    // Offset 0 is printed and -1 is left out: a read_at of 100 bytes at 512 that got 64 gives
    // "read a.bin @512 100 -> 64".
    if (c.offset >= 0) s += " @" + std::to_string(c.offset);
    if (c.op == FileOp::Write || c.op == FileOp::Read)
        s += " " + std::to_string(c.bytes) + " -> " + std::to_string(c.done);
    if (c.error) {
        const char* name = strerrorname_np(c.error);
        s += " ";
        // An error without a known name is printed as its number. The temporary string lives until
        // the end of this statement, by which time its text has been appended.
        s += name ? name : std::to_string(c.error).c_str();
        if (c.injected) s += "*";
    }
    return s;
}

void fail_files(const FileFault& fault) { files().add(fault); }

// The rule keeps the default times of -1, so once the budget is used up it goes on failing
// non-empty writes until the rules are cleared.
void fail_file_writes(const std::string& pattern, uint64_t after_bytes, int error) {
    FileFault f;
    f.op = FileOp::Write;
    f.path = pattern;
    f.after_bytes = after_bytes;
    f.error = error;
    files().add(f);
}

// For a write, after_bytes stays 0, so the next non-empty write fails with none of its bytes on
// disk.
void fail_next_file(FileOp op, const std::string& pattern, int error) {
    FileFault f;
    f.op = op;
    f.path = pattern;
    f.error = error;
    f.times = 1;
    files().add(f);
}

void clear_file_faults() { files().clear_rules(); }
void set_host_name(const std::string& name, int error) { files().set_host(name, error); }
std::vector<FileCall> file_calls() { return files().calls(); }
void clear_file_calls() { files().clear_calls(); }

namespace detail {

// The service stays owned here; the returned pointer is valid until file_end() or the next
// file_begin().
platform::Files* file_begin(const FileConfig& config) {
    g_files = std::make_unique<SimFiles>(config);
    return g_files.get();
}

void file_end() { g_files.reset(); }

}  // namespace detail

}  // namespace sim
