// The settings store in a text file laid out as a registry export.
//
// Readers parse the whole file on every call: the file is small and it may be changed by the
// other program at any time. Writers hold an exclusive flock on "<path>.lock" while they read,
// change and replace the file; the replacement is a rename of a fully written and synced
// temporary file, so a reader always sees either the old or the new file, never a part.
// Every file call goes through the installed file service, so the simulation can fail any.
#include "platform/settings_file.h"

#include <unistd.h>  // getpid, for the temporary file's name

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>

#include "platform/platform.h"

namespace platform {

namespace {

constexpr const char* kRoot = "HKEY_LOCAL_MACHINE\\";
constexpr size_t kRootLength = 19;
constexpr const char* kHeader = "; Tickwise and Stimora settings.";
constexpr const char* kOldHeader =
    "; Tickwise and Stimora settings. Comments are not kept when the programs write this file.";
// A line shown in a report is cut to this length.
constexpr size_t kProblemTextMax = 200;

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

// ---- The file as its lines ----

// The file is kept line by line, so that a write changes only the lines of the value it sets:
// comments, lines of other roots, lines that cannot be read and the file's own line ends stay
// as they are.
struct Document {
    bool bom = false;                // a UTF-8 byte-order mark before the first line
    bool crlf = false;               // the first line ends with CR LF: new lines do too
    std::vector<std::string> lines;  // without their line feed (a carriage return stays)
};

// Where a value of one of our sections stands in the file.
struct ValueLines {
    std::string name;
    size_t first = 0;    // index of its first line
    size_t count = 1;    // with its continuation lines
    bool readable = true;
    bool named = true;   // a damaged line whose name could still be read
};

struct Section {
    std::string path;  // below HKEY_LOCAL_MACHINE
    size_t header = 0; // index of the section line
    size_t end = 0;    // index of the next section line, or of the end of the file
    std::vector<ValueLines> values;
};

struct Parsed {
    Store store;
    std::vector<Section> sections;  // ours (HKEY_LOCAL_MACHINE), in file order
    std::vector<std::pair<int, std::string>> problems;  // 1-based line number, the line
};

constexpr const char* kBom = "\xEF\xBB\xBF";

void split_document(const std::string& text, Document* doc) {
    doc->lines.clear();
    size_t start = 0;
    doc->bom = text.compare(0, 3, kBom) == 0;
    if (doc->bom) start = 3;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        doc->lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    doc->crlf = !doc->lines.empty() && !doc->lines[0].empty() && doc->lines[0].back() == '\r';
}

bool is_comment_or_blank(const std::string& raw) {
    std::string line = trim(raw);
    return line.empty() || line[0] == ';';
}

// Sections naming the same key (in any spelling) are merged; within a key the last line of a
// name wins. A value line that cannot be read, a value before any section and a section line
// without its closing bracket are problems; values of other roots, and under a broken section
// line, are kept in the file but not read.
Parsed parse_document(const Document& doc) {
    Parsed p;
    enum { kNone, kOurs, kOther } where = kNone;
    Key* current = nullptr;
    const std::vector<std::string>& lines = doc.lines;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = trim(lines[i]);
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            if (!p.sections.empty() && p.sections.back().end == lines.size()) p.sections.back().end = i;
            current = nullptr;
            where = kOther;
            if (line.back() != ']') {
                p.problems.push_back({int(i + 1), line});
                continue;
            }
            std::string path = line.substr(1, line.size() - 2);
            if (path.size() <= kRootLength || !same_name(path.substr(0, kRootLength), kRoot)) continue;
            path = path.substr(kRootLength);
            where = kOurs;
            current = find_key(p.store, path);
            if (!current) {
                p.store.push_back(Key{path, {}});
                current = &p.store.back();
            }
            p.sections.push_back(Section{path, i, lines.size(), {}});
            continue;
        }
        if (line[0] != '@' && line[0] != '"') continue;
        const size_t first = i;
        // A hex value may go on over lines that end with a backslash; a blank line, a comment,
        // a section or a value line is never taken as a continuation.
        if (is_hex_line(line)) {
            while (!line.empty() && line.back() == '\\' && i + 1 < lines.size()) {
                const std::string next = trim(lines[i + 1]);
                if (next.empty() || next[0] == ';' || next[0] == '[' || next[0] == '@' || next[0] == '"') break;
                line.pop_back();
                line += next;
                ++i;
            }
        }
        if (where == kOther) continue;
        Value v;
        const bool readable = parse_value_line(line, &v);
        if (where == kNone || !readable) p.problems.push_back({int(first + 1), line});
        if (where == kNone) continue;
        ValueLines at{v.name, first, i + 1 - first, readable, true};
        if (!readable) {
            size_t data = 0;
            at.named = parse_value_name(line, &at.name, &data);
        }
        p.sections.back().values.push_back(at);
        if (readable) set_value(*current, std::move(v));
    }
    return p;
}

// The whole text of the file; a missing file is empty. A SettingsCode.
int read_text(const std::string& path, std::string* text) {
    const int rc = read_all(files(), path, text);
    if (rc == ENOENT) return kSettingsOk;
    return rc == 0 ? kSettingsOk : kSettingsAccessDenied;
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

std::string value_line(const Value& v) {
    return (v.name.empty() ? std::string("@") : quoted(v.name)) + '=' + (v.binary ? hex_text(v.data) : quoted(v.data));
}

// Sets one value in the file's lines. An existing line of the value is replaced (the one that
// is read, or else a damaged line of that name); a new value goes into the key's last section,
// before the first value whose name sorts after it; a new key gets its own section before the
// first section that sorts after it (and the comments just above that section), else at the
// end. A file written only by the programs so stays in case-blind order of keys and names.
void set_in_document(Document& doc, const std::string& key, const Value& v) {
    const Parsed p = parse_document(doc);
    const std::string eol_tail = doc.crlf ? "\r" : "";
    auto replace = [&](const ValueLines& at) {
        Value spelled = v;
        spelled.name = at.name;  // the name keeps the spelling it has in the file
        doc.lines.erase(doc.lines.begin() + long(at.first), doc.lines.begin() + long(at.first + at.count));
        doc.lines.insert(doc.lines.begin() + long(at.first), value_line(spelled) + eol_tail);
    };
    const ValueLines* readable = nullptr;
    const ValueLines* damaged = nullptr;
    const Section* last_section = nullptr;
    for (const Section& s : p.sections) {
        if (!same_name(s.path, key)) continue;
        last_section = &s;
        for (const ValueLines& at : s.values) {
            if (!at.named || !same_name(at.name, v.name)) continue;
            if (at.readable) readable = &at;
            else if (!damaged) damaged = &at;
        }
    }
    if (readable || damaged) {
        replace(readable ? *readable : *damaged);
        return;
    }
    if (last_section) {
        const Section& s = *last_section;
        size_t pos = s.header + 1;
        for (size_t i = s.header + 1; i < s.end; ++i)
            if (!is_comment_or_blank(doc.lines[i])) pos = i + 1;
        for (const ValueLines& at : s.values) {
            if (at.readable && name_less(v.name, at.name)) {
                pos = at.first;
                break;
            }
        }
        doc.lines.insert(doc.lines.begin() + long(pos), value_line(v) + eol_tail);
        return;
    }
    std::vector<std::string> section = {std::string("[") + kRoot + key + "]" + eol_tail, value_line(v) + eol_tail};
    for (const Section& s : p.sections) {
        if (!name_less(key, s.path)) continue;
        size_t pos = s.header;
        while (pos > 0 && !trim(doc.lines[pos - 1]).empty() && trim(doc.lines[pos - 1])[0] == ';') --pos;
        section.push_back(eol_tail);
        doc.lines.insert(doc.lines.begin() + long(pos), section.begin(), section.end());
        return;
    }
    if (doc.lines.empty()) doc.lines.push_back(kHeader + eol_tail);
    if (!trim(doc.lines.back()).empty()) doc.lines.push_back(eol_tail);
    doc.lines.insert(doc.lines.end(), section.begin(), section.end());
}

std::string join_document(const Document& doc) {
    std::string out = doc.bom ? kBom : "";
    for (size_t i = 0; i < doc.lines.size(); ++i) {
        // The header of earlier versions said comments were lost; they are kept now.
        out += (i == 0 && doc.lines[0] == kOldHeader) ? std::string(kHeader) : doc.lines[i];
        out += '\n';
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

// The file a path names: a symbolic link is followed (relative targets from the link's own
// folder) to the file it leads to, which need not exist yet. Writing the link's target keeps
// the link, so accounts that share one file through links go on sharing it, and lock it.
int resolve_links(const std::string& path, std::string* target) {
    // A loop of links, or an empty one.
    return follow_links(files(), path, target) == 0 ? kSettingsOk : kSettingsAccessDenied;
}

// Creates the missing folders of dir, group-writable so a lab group can share the store.
int make_dirs(const std::string& dir) {
    if (dir.empty()) return kSettingsOk;
    const int rc = files().create_folders(dir, 0775);
    return rc == 0 ? kSettingsOk : errno_code(rc);
}

// Writes text to "<path>.tmp.<pid>", syncs it and renames it over path (a regular file, not a
// link). The new file keeps the mode (and, where permitted, the group) of the file it replaces;
// a new file gets 0664. The temporary file's name is this process's own, so that one left by
// a writer that was killed (with another user's rights) is never in the way.
int replace_file(const std::string& path, const std::string& text) {
    Files& f = files();
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    unsigned mode = 0664;
    int64_t group = -1;
    FileInfo st;
    if (f.info(path, &st) == 0 && st.kind != FileKind::Missing) {
        mode = st.mode;
        group = st.group;
    }
    File out;
    if (int e = f.open(tmp, FileMode::Write, &out, 0600)) return errno_code(e);
    // Not a member of the file's group: the new file keeps our own group.
    if (group >= 0) f.set_group(out, group);
    int e = f.set_mode(out, mode);
    if (e == 0) e = f.write(out, text.data(), text.size());
    if (e == 0) e = f.sync(out);
    const int closed = f.close(&out);
    if (e == 0) e = closed;
    if (e == 0) e = f.rename(tmp, path);
    if (e != 0) {
        f.remove(tmp);
        return errno_code(e);
    }
    const std::string dir = parent_of(path);
    f.sync_folder(dir.empty() ? "." : dir);  // makes the rename itself durable
    return kSettingsOk;
}

// Holds the exclusive lock on "<path>.lock" for its lifetime.
struct WriteLock {
    File file;
    int code = kSettingsOk;
    explicit WriteLock(const std::string& path) {
        const std::string name = path + ".lock";
        int e = files().open(name, FileMode::Append, &file, 0664);
        if (e == 0) {
            files().set_mode(file, 0664);  // another member of the group must be able to lock it too
        } else {
            e = files().open(name, FileMode::Read, &file);  // flock works on a read-only file
        }
        if (e == 0) e = files().lock(file);
        if (e != 0) code = errno_code(e);
    }
    ~WriteLock() {
        if (file.is_open()) files().close(&file);  // closing releases the lock
    }
};

// Reads and parses the file; a missing file is empty. A SettingsCode.
int load(const std::string& path, Document* doc, Parsed* parsed) {
    std::string text;
    int rc = read_text(path, &text);
    if (rc != kSettingsOk) return rc;
    split_document(text, doc);
    *parsed = parse_document(*doc);
    return kSettingsOk;
}

}  // namespace

FileSettingsStore::FileSettingsStore(std::string path, Reporter reporter)
    : path_(std::move(path)), reporter_(std::move(reporter)) {}

void FileSettingsStore::report_problems(const std::vector<std::pair<int, std::string>>& problems) {
    for (const auto& p : problems) {
        {
            std::lock_guard<std::mutex> g(reported_lock_);
            if (!reported_.insert(p).second) continue;
        }
        std::string text = p.second;
        if (text.size() > kProblemTextMax) text = text.substr(0, kProblemTextMax) + "...";
        const std::string message = "Invalid line " + std::to_string(p.first) + " <" + text + "> in settings file <" +
                                    path_ + ">: it is kept but not read";
        if (reporter_) reporter_(message);
        else if (g_services.ui) g_services.ui->message_box(nullptr, message, "Failure", Icon::Exclamation, Buttons::Ok);
        else std::fprintf(stderr, "Failure: %s\n", message.c_str());
    }
}

// Read, change and replace under the lock, on the file the path leads to. *stage is 1 while
// the key is being opened (links, folder, lock, current file), 2 once the value is being set.
int FileSettingsStore::update(const std::string& key, const std::string& name, bool binary, const std::string& data,
                              int* stage) {
    int dummy = 0;
    if (!stage) stage = &dummy;
    *stage = 1;
    if (!valid_key(key)) return kInvalidParameter;
    std::string target;
    int rc = resolve_links(path_, &target);
    if (rc != kSettingsOk) return rc;
    rc = make_dirs(parent_of(target));
    if (rc != kSettingsOk) return rc;
    WriteLock lock(target);
    if (lock.code != kSettingsOk) return lock.code;
    Document doc;
    Parsed parsed;
    rc = load(target, &doc, &parsed);
    if (rc != kSettingsOk) return rc;  // never replace a file that could not be read
    report_problems(parsed.problems);
    *stage = 2;
    set_in_document(doc, key, Value{name, binary, data});
    return replace_file(target, join_document(doc));
}

bool FileSettingsStore::key_exists(const std::string& key, int* code) {
    Document doc;
    Parsed parsed;
    int rc = load(path_, &doc, &parsed);
    report_problems(parsed.problems);
    Store& store = parsed.store;
    if (rc == kSettingsOk && !find_key(store, key)) rc = kSettingsNotFound;
    if (code) *code = rc;
    return rc == kSettingsOk;
}

int FileSettingsStore::read(const std::string& key, const std::string& name, std::string* text) {
    Document doc;
    Parsed parsed;
    int rc = load(path_, &doc, &parsed);
    report_problems(parsed.problems);
    Store& store = parsed.store;
    if (rc != kSettingsOk) return rc;
    Key* k = find_key(store, key);
    Value* v = k ? find_value(*k, name) : nullptr;
    if (!v) return kSettingsNotFound;
    if (text) *text = v->data;
    return kSettingsOk;
}

int FileSettingsStore::write(const std::string& key, const std::string& name, const std::string& text, int* stage) {
    return update(key, name, false, text, stage);
}

int FileSettingsStore::write_binary(const std::string& key, const std::string& name,
                                    const std::vector<uint8_t>& bytes, int* stage) {
    return update(key, name, true, std::string(bytes.begin(), bytes.end()), stage);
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
