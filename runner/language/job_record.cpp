/*
 * Keeps the process-wide job record, turns a frame's text offset into a pointer, resets settings
 * from the document tables and cuts the folder from a path.
 */
#include "runner/language/job_record.h"

#include "runner/prep/document_tables.h"

namespace runner {

namespace {
Job g_job;
}

Job& job() { return g_job; }

const char* frame_text(const Frame& f) {
    if (f.text_offset == kFrameOwnText) return f.own_text.c_str();
    // The returned pointer holds only until the buffer's string is next changed.
    const std::string& t = job().item_buf.text;
    if (f.text_offset >= t.size()) return "";
    return t.c_str() + f.text_offset;
}

void reset_job_settings() {
    const DocumentTables& doc = document_tables();
    reset_job_settings_to(doc.default_font >= 0 ? doc.default_font : 0, doc.default_size >= 0 ? doc.default_size : 20);
}

std::string path_folder(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace runner
