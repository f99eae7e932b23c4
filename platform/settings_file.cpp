// The settings store in a text file laid out as a registry export.
//
// Readers parse the whole file on every call: the file is small and it may be changed by the
// other program at any time. Writers hold an exclusive flock on "<path>.lock" while they read,
// change and replace the file; the replacement is a rename of a fully written and synced
// temporary file, so a reader always sees either the old or the new file, never a part.
#include "platform/settings_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace platform {

namespace {

constexpr const char* kRoot = "HKEY_LOCAL_MACHINE\\";
constexpr size_t kRootLength = 19;
constexpr const char* kHeader = "; Tickwise and Stimora settings. Comments are not kept when the programs write this file.\n";

// System error codes beyond those of SettingsCode.
constexpr int kInvalidParameter = 87;
constexpr int kDiskFull = 112;
constexpr int kIoFailed = 1016;

struct Value {
    std::string name;  // "" is the default value
    bool binary = false;
    std::string data;
};

struct Key {
    std::string path;  // below HKEY_LOCAL_MACHINE, spelled as first written
    std::vector<Value> values;
};

using Store = std::vector<Key>;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool name_less(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lower(x) < lower(y); });
}

Key* find_key(Store& store, const std::string& path) {
    for (Key& k : store)
        if (same_name(k.path, path)) return &k;
    return nullptr;
}

Value* find_value(Key& key, const std::string& name) {
    for (Value& v : key.values)
        if (same_name(v.name, name)) return &v;
    return nullptr;
}

int errno_code(int e) {
    switch (e) {
    case ENOENT: return kSettingsNotFound;
    case ENOSPC:
    case EDQUOT: return kDiskFull;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ENOTDIR: return kSettingsAccessDenied;
    default: return kIoFailed;
    }
}

// ---- Parsing ----

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// A quoted text starting at s[*pos] == '"'; *pos ends after the closing quote. An unknown
// escape keeps its backslash, so a hand-written "C:\items" reads as written.
bool parse_quoted(const std::string& s, size_t* pos, std::string* out) {
    size_t i = *pos;
    if (i >= s.size() || s[i] != '"') return false;
    out->clear();
    for (++i; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        if (c == '\\' && i + 1 < s.size()) {
            char n = s[++i];
            switch (n) {
            case '\\': out->push_back('\\'); break;
            case '"': out->push_back('"'); break;
            case 'r': out->push_back('\r'); break;
            case 'n': out->push_back('\n'); break;
            case '0': out->push_back('\0'); break;
            default:
                out->push_back('\\');
                out->push_back(n);
                break;
            }
            continue;
        }
        out->push_back(c);
    }
    return false;  // no closing quote
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "0a,ff,..." (blanks around the bytes allowed, empty items ignored).
bool parse_hex(const std::string& s, std::string* out) {
    out->clear();
    size_t i = 0;
    while (i <= s.size()) {
        size_t comma = s.find(',', i);
        if (comma == std::string::npos) comma = s.size();
        std::string item = trim(s.substr(i, comma - i));
        if (!item.empty()) {
            if (item.size() > 2) return false;
            int v = 0;
            for (char c : item) {
                int d = hex_digit(c);
                if (d < 0) return false;
                v = v * 16 + d;
            }
            out->push_back(char(v));
        }
        i = comma + 1;
    }
    return true;
}

// The name of a value line and the position of its data; false when there is none.
bool parse_value_name(const std::string& line, std::string* name, size_t* data) {
    size_t pos = 0;
    if (line[0] == '@') {
        name->clear();
        pos = 1;
    } else if (!parse_quoted(line, &pos, name)) {
        return false;
    }
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    if (pos >= line.size() || line[pos] != '=') return false;
    ++pos;
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    *data = pos;
    return true;
}

bool is_hex_line(const std::string& line) {
    std::string name;
    size_t pos = 0;
    return parse_value_name(line, &name, &pos) && line.compare(pos, 4, "hex:") == 0;
}

// One value line (already joined with its continuation lines). False when malformed.
bool parse_value_line(const std::string& line, Value* value) {
    size_t pos = 0;
    if (!parse_value_name(line, &value->name, &pos)) return false;
    if (line.compare(pos, 4, "hex:") == 0) {
        value->binary = true;
        return parse_hex(line.substr(pos + 4), &value->data);
    }
    value->binary = false;
    if (!parse_quoted(line, &pos, &value->data)) return false;
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    return pos == line.size();
}

void set_value(Key& key, Value v) {
    if (Value* old = find_value(key, v.name)) {
        old->binary = v.binary;
        old->data = std::move(v.data);
    } else {
        key.values.push_back(std::move(v));
    }
}

// Lines that do not parse are skipped; a value before any valid section has no key and is
// skipped too. Sections naming the same key (in any spelling) are merged.
void parse_store(const std::string& text, Store* store) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    Key* current = nullptr;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = trim(lines[i]);
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            current = nullptr;
            if (line.back() != ']') continue;
            std::string path = line.substr(1, line.size() - 2);
            if (path.size() <= kRootLength || !same_name(path.substr(0, kRootLength), kRoot)) continue;
            path = path.substr(kRootLength);
            current = find_key(*store, path);
            if (!current) {
                store->push_back(Key{path, {}});
                current = &store->back();
            }
            continue;
        }
        if (line[0] != '@' && line[0] != '"') continue;
        // A hex value may go on over lines that end with a backslash.
        if (is_hex_line(line)) {
            while (!line.empty() && line.back() == '\\' && i + 1 < lines.size()) {
                line.pop_back();
                line += trim(lines[++i]);
            }
        }
        Value v;
        if (current && parse_value_line(line, &v)) set_value(*current, std::move(v));
    }
}

// Reads the store; a missing file is an empty store.
int load(const std::string& path, Store* store) {
    store->clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? kSettingsOk : kSettingsAccessDenied;
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return kSettingsAccessDenied;
        }
        if (n == 0) break;
        text.append(buf, size_t(n));
    }
    ::close(fd);
    parse_store(text, store);
    return kSettingsOk;
}

// ---- Writing ----

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default: out.push_back(c); break;
        }
    }
    out.push_back('"');
    return out;
}

std::string hex_text(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "hex:";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(',');
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Keys in case-blind order, each with its default value first and the named values in order.
std::string serialise(Store store) {
    std::sort(store.begin(), store.end(), [](const Key& a, const Key& b) { return name_less(a.path, b.path); });
    std::string out = kHeader;
    for (Key& k : store) {
        std::sort(k.values.begin(), k.values.end(),
                  [](const Value& a, const Value& b) { return name_less(a.name, b.name); });
        out += "\n[";
        out += kRoot;
        out += k.path;
        out += "]\n";
        for (const Value& v : k.values) {
            out += v.name.empty() ? std::string("@") : quoted(v.name);
            out += '=';
            out += v.binary ? hex_text(v.data) : quoted(v.data);
            out += '\n';
        }
    }
    return out;
}

// A key path goes into a section line unquoted: it must not be empty or hold control characters.
bool valid_key(const std::string& key) {
    if (key.empty()) return false;
    for (char c : key)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

std::string parent_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Creates the missing folders of dir, group-writable so a lab group can share the store.
int make_dirs(const std::string& dir) {
    if (dir.empty()) return kSettingsOk;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? kSettingsOk : kSettingsAccessDenied;
    int rc = make_dirs(parent_of(dir));
    if (rc != kSettingsOk) return rc;
    if (::mkdir(dir.c_str(), 0775) != 0) {
        if (errno == EEXIST) return kSettingsOk;
        return errno_code(errno);
    }
    ::chmod(dir.c_str(), 0775);
    return kSettingsOk;
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Writes text to "<path>.tmp.<pid>", syncs it and renames it over path. The new file keeps the
// mode (and, where permitted, the group) of the file it replaces; a new file gets 0664.
int replace_file(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    mode_t mode = 0664;
    gid_t group = gid_t(-1);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        group = st.st_gid;
    }
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno_code(errno);
    int rc = kSettingsOk;
    if (group != gid_t(-1) && ::fchown(fd, uid_t(-1), group) != 0) {
        // Not a member of the file's group: the new file keeps our own group.
    }
    if (::fchmod(fd, mode) != 0 || !write_all(fd, text) || ::fsync(fd) != 0) rc = errno_code(errno);
    if (::close(fd) != 0 && rc == kSettingsOk) rc = errno_code(errno);
    if (rc == kSettingsOk && ::rename(tmp.c_str(), path.c_str()) != 0) rc = errno_code(errno);
    if (rc != kSettingsOk) {
        ::unlink(tmp.c_str());
        return rc;
    }
    std::string dir = parent_of(path);
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);  // makes the rename itself durable
        ::close(dfd);
    }
    return kSettingsOk;
}

// Holds the exclusive lock on "<path>.lock" for its lifetime.
struct WriteLock {
    int fd = -1;
    int code = kSettingsOk;
    explicit WriteLock(const std::string& path) {
        std::string name = path + ".lock";
        fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0664);
        if (fd >= 0) {
            ::fchmod(fd, 0664);  // another member of the group must be able to lock it too
        } else {
            fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);  // flock works on a read-only file
        }
        if (fd < 0) {
            code = errno_code(errno);
            return;
        }
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                code = errno_code(errno);
                return;
            }
        }
    }
    ~WriteLock() {
        if (fd >= 0) ::close(fd);  // closing releases the lock
    }
};

// Read, change and replace under the lock. *stage is 1 while the key is being opened (folder,
// lock, current file), 2 once the value is being set.
int update(const std::string& path, const std::string& key, const std::function<void(Key&)>& change, int* stage) {
    int dummy = 0;
    if (!stage) stage = &dummy;
    *stage = 1;
    if (!valid_key(key)) return kInvalidParameter;
    int rc = make_dirs(parent_of(path));
    if (rc != kSettingsOk) return rc;
    WriteLock lock(path);
    if (lock.code != kSettingsOk) return lock.code;
    Store store;
    rc = load(path, &store);
    if (rc != kSettingsOk) return rc;  // never replace a file that could not be read
    Key* k = find_key(store, key);
    if (!k) {
        store.push_back(Key{key, {}});
        k = &store.back();
    }
    *stage = 2;
    change(*k);
    return replace_file(path, serialise(std::move(store)));
}

}  // namespace

FileSettingsStore::FileSettingsStore(std::string path) : path_(std::move(path)) {}

bool FileSettingsStore::key_exists(const std::string& key, int* code) {
    Store store;
    int rc = load(path_, &store);
    if (rc == kSettingsOk && !find_key(store, key)) rc = kSettingsNotFound;
    if (code) *code = rc;
    return rc == kSettingsOk;
}

int FileSettingsStore::read(const std::string& key, const std::string& name, std::string* text) {
    Store store;
    int rc = load(path_, &store);
    if (rc != kSettingsOk) return rc;
    Key* k = find_key(store, key);
    Value* v = k ? find_value(*k, name) : nullptr;
    if (!v) return kSettingsNotFound;
    if (text) *text = v->data;
    return kSettingsOk;
}

int FileSettingsStore::write(const std::string& key, const std::string& name, const std::string& text, int* stage) {
    return update(path_, key, [&](Key& k) { set_value(k, Value{name, false, text}); }, stage);
}

int FileSettingsStore::write_binary(const std::string& key, const std::string& name,
                                    const std::vector<uint8_t>& bytes, int* stage) {
    std::string data(bytes.begin(), bytes.end());
    return update(path_, key, [&](Key& k) { set_value(k, Value{name, true, data}); }, stage);
}

int FileSettingsStore::read_binary(const std::string& key, const std::string& name, size_t max,
                                   std::vector<uint8_t>* bytes) {
    std::string data;
    int rc = read(key, name, &data);
    if (rc != kSettingsOk) return rc;
    // Like the registry, a value that does not fit the caller's buffer gives "more data";
    // the part that fits is handed back.
    if (bytes) bytes->assign(data.begin(), data.begin() + std::min(max, data.size()));
    return data.size() > max ? kSettingsMoreData : kSettingsOk;
}

}  // namespace platform
