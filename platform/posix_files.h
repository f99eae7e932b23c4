// The real disk through POSIX calls: the Linux backend's file service, the one the table holds
// before a backend is installed, and what the simulation passes its file calls through to.
#pragma once
#include "platform/file.h"

namespace platform {

class PosixFiles : public Files {
public:
    constexpr PosixFiles() = default;

    int open(const std::string& path, FileMode mode, File* out, unsigned create_mode = 0666) override;
    int write(File f, const void* data, size_t n, size_t* written = nullptr) override;
    int write_at(File f, uint64_t offset, const void* data, size_t n, size_t* written = nullptr) override;
    int read_at(File f, uint64_t offset, void* data, size_t n, size_t* got) override;
    int read(File f, void* data, size_t n, size_t* got) override;
    int size(File f, uint64_t* bytes) override;
    int truncate(File f, uint64_t bytes) override;
    int sync(File f) override;
    int set_mode(File f, unsigned mode) override;
    int set_group(File f, int64_t group) override;
    int lock(File f) override;
    int close(File* f) override;

    int info(const std::string& path, FileInfo* out) override;
    bool exists(const std::string& path) override;
    bool same_file(const std::string& a, const std::string& b) override;
    int read_link(const std::string& path, std::string* target) override;
    int rename(const std::string& from, const std::string& to, bool replace = true) override;
    int remove(const std::string& path) override;
    int create_folders(const std::string& path, unsigned mode = 0777) override;
    int sync_folder(const std::string& path) override;
    int list_folder(const std::string& path, std::vector<std::string>* names) override;
    int current_folder(std::string* path) override;
    int change_folder(const std::string& path) override;

    int host_name(std::string* name) override;

    // The lock without waiting: EWOULDBLOCK while another open file holds it.
    int try_lock(File f);
};

// The process-wide instance.
PosixFiles& disk_files();

}  // namespace platform
