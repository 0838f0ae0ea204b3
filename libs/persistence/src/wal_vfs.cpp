#include "wal_vfs.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

namespace persistence::detail {
namespace {

constexpr const char* kName = "tavrine-wal";
// The most a log's writes are kept for: a larger transaction reaches the
// file in pieces of at most this size. A commit of the system is a few
// tens of KiB. SQLite's own layer writes less than 128 KiB per call (and
// reports a full disk for a remainder of exactly 128 KiB).
constexpr std::size_t kMostKept = 64 * 1024;
// The log's format (sqlite.org/fileformat2.html#walformat): a 32-byte
// header whose bytes 8-11 hold the page size, then frames of a 24-byte
// header and one page. Bytes 4-7 of a frame's header: the database's size
// after the commit for a commit's last frame, 0 for every other frame.
constexpr sqlite3_int64 kLogHeader = 32;
constexpr sqlite3_int64 kFrameHeader = 24;

enum class Kind : std::uint8_t { MainDb, Wal, Other };

struct File {
    sqlite3_file base{};           // pMethods: this layer's
    sqlite3_file* real = nullptr;  // the default layer's file, placed after this one
    Kind kind = Kind::Other;
    File* wal = nullptr;  // MainDb: the log its connection has open
    File* db = nullptr;   // Wal: its connection's database
    std::vector<unsigned char> kept;
    sqlite3_int64 kept_at = 0;
    sqlite3_int64 commit_end = -1;  // the end of a commit's last frame, once its header came
    sqlite3_int64 page_size = 0;    // 0: not known yet
};

sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs layer{};
sqlite3_io_methods methods[3]{};  // by the default layer's version, 1 to 3

constexpr std::size_t real_offset() {
    constexpr std::size_t align = alignof(std::max_align_t);
    return (sizeof(File) + align - 1) / align * align;
}

File& file_of(sqlite3_file* f) { return *reinterpret_cast<File*>(f); }
const sqlite3_io_methods& real_of(const File& f) { return *f.real->pMethods; }

bool ours(const sqlite3_io_methods* m) {
    return m == &methods[0] || m == &methods[1] || m == &methods[2];
}

std::uint32_t big_endian32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

sqlite3_int64 page_size_in(const unsigned char* header) {
    const std::uint32_t size = big_endian32(header + 8);
    const bool power_of_two = size != 0 && (size & (size - 1)) == 0;
    return power_of_two && size >= 512 && size <= 65536 ? size : 0;
}

int flush(File& f) {
    if (f.kept.empty()) return SQLITE_OK;
    const int rc =
        real_of(f).xWrite(f.real, f.kept.data(), static_cast<int>(f.kept.size()), f.kept_at);
    // Failed or not, it is SQLite's to handle now: the transaction it
    // belongs to fails with this result.
    f.kept.clear();
    f.commit_end = -1;
    return rc;
}

// The page size from the log's header, written now or (a log this
// connection joined) already in the file.
void learn_page_size(File& f, const unsigned char* data, int amount, sqlite3_int64 offset) {
    if (offset == 0 && amount >= kLogHeader) {
        f.page_size = page_size_in(data);
        return;
    }
    if (f.page_size != 0) return;
    if (!f.kept.empty()) {
        if (f.kept_at == 0 && f.kept.size() >= kLogHeader)
            f.page_size = page_size_in(f.kept.data());
        return;
    }
    unsigned char header[kLogHeader];
    if (real_of(f).xRead(f.real, header, kLogHeader, 0) == SQLITE_OK)
        f.page_size = page_size_in(header);
}

int write_log(File& f, const void* data, int amount, sqlite3_int64 offset) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    learn_page_size(f, bytes, amount, offset);
    if (!f.kept.empty()) {
        const bool follows = offset == f.kept_at + static_cast<sqlite3_int64>(f.kept.size());
        if (!follows || f.kept.size() + static_cast<std::size_t>(amount) > kMostKept)
            if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    }
    if (f.page_size > 0 && amount >= kFrameHeader && offset >= kLogHeader &&
        (offset - kLogHeader) % (kFrameHeader + f.page_size) == 0 && big_endian32(bytes + 4) != 0)
        f.commit_end = offset + kFrameHeader + f.page_size;
    if (static_cast<std::size_t>(amount) >= kMostKept) {
        const int rc = real_of(f).xWrite(f.real, data, amount, offset);
        if (f.commit_end >= 0 && offset + amount >= f.commit_end) f.commit_end = -1;
        return rc;
    }
    if (f.kept.empty()) f.kept_at = offset;
    f.kept.insert(f.kept.end(), bytes, bytes + amount);
    // The commit is whole: it goes to the file before SQLite names its
    // frames in the index, and a failure fails the commit.
    if (f.commit_end >= 0 && f.kept_at + static_cast<sqlite3_int64>(f.kept.size()) >= f.commit_end)
        return flush(f);
    return SQLITE_OK;
}

// -- the file methods -----------------------------------------------------

int x_close(sqlite3_file* p) {
    File& f = file_of(p);
    int rc = SQLITE_OK;
    if (f.kind == Kind::Wal) {
        rc = flush(f);
        if (f.db) f.db->wal = nullptr;
    }
    if (f.kind == Kind::MainDb && f.wal) f.wal->db = nullptr;
    const int closed = real_of(f).xClose(f.real);
    f.~File();
    return rc != SQLITE_OK ? rc : closed;
}

int x_write(sqlite3_file* p, const void* data, int amount, sqlite3_int64 offset) {
    File& f = file_of(p);
    if (f.kind == Kind::Wal) return write_log(f, data, amount, offset);
    return real_of(f).xWrite(f.real, data, amount, offset);
}

// The default layer's method `Method` on its own file.
template <auto Method, class... Args>
auto forward(sqlite3_file* p, Args... args) {
    File& f = file_of(p);
    return (real_of(f).*Method)(f.real, args...);
}

// The same once what the file keeps is in it (only a log keeps anything).
template <auto Method, class... Args>
int after_flush(sqlite3_file* p, Args... args) {
    File& f = file_of(p);
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    return (real_of(f).*Method)(f.real, args...);
}

// The index's methods, on the database file: its log's kept writes go
// first, so that no index change (a new header, a lock let go) comes
// before the frames it names are in the file. Mapping it needs nothing.
int x_shm_lock(sqlite3_file* p, int offset, int n, int flags) {
    File& f = file_of(p);
    // A failure while letting go is left out: what is kept then are the
    // frames of a transaction rolled back, past the end the index names.
    if (f.wal)
        if (const int rc = flush(*f.wal); rc != SQLITE_OK && (flags & SQLITE_SHM_LOCK)) return rc;
    return real_of(f).xShmLock(f.real, offset, n, flags);
}

void x_shm_barrier(sqlite3_file* p) {
    File& f = file_of(p);
    // A commit reaches the file with its last frame (write_log); this only
    // happens when that frame could not be told, and then the index is
    // about to name frames that are not in the file. Stopping here leaves
    // a log that the next opening recovers without them.
    if (f.wal && flush(*f.wal) != SQLITE_OK) {
        std::fputs(
            "the store's log could not be written; stopping before the database is damaged\n",
            stderr);
        std::abort();
    }
    real_of(f).xShmBarrier(f.real);
}

int x_shm_unmap(sqlite3_file* p, int remove) {
    File& f = file_of(p);
    if (f.wal) (void)flush(*f.wal);
    return real_of(f).xShmUnmap(f.real, remove);
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* p, int flags, int* out_flags) {
    auto* f = new (p) File{};
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(p) + real_offset());
    f->real->pMethods = nullptr;
    if (flags & SQLITE_OPEN_MAIN_DB) f->kind = Kind::MainDb;
    if (flags & SQLITE_OPEN_WAL) f->kind = Kind::Wal;
    const int rc = real_vfs->xOpen(real_vfs, name, f->real, flags, out_flags);
    const sqlite3_io_methods* real = f->real->pMethods;
    if (real == nullptr || real->iVersion < 1) {
        f->~File();
        p->pMethods = nullptr;
        return rc == SQLITE_OK ? SQLITE_CANTOPEN : rc;
    }
    // Set even when the open failed: SQLite then still closes the file.
    p->pMethods = &methods[(real->iVersion > 3 ? 3 : real->iVersion) - 1];
    if (rc == SQLITE_OK && f->kind == Kind::Wal && name) {
        sqlite3_file* db = sqlite3_database_file_object(name);
        if (db && ours(db->pMethods)) {
            f->db = &file_of(db);
            f->db->wal = f;
        }
    }
    return rc;
}

void fill_methods() {
    for (int version = 1; version <= 3; ++version) {
        sqlite3_io_methods& m = methods[version - 1];
        m.iVersion = version;
        m.xClose = x_close;
        m.xRead = after_flush<&sqlite3_io_methods::xRead, void*, int, sqlite3_int64>;
        m.xWrite = x_write;
        m.xTruncate = after_flush<&sqlite3_io_methods::xTruncate, sqlite3_int64>;
        m.xSync = after_flush<&sqlite3_io_methods::xSync, int>;
        m.xFileSize = after_flush<&sqlite3_io_methods::xFileSize, sqlite3_int64*>;
        m.xLock = forward<&sqlite3_io_methods::xLock, int>;
        m.xUnlock = forward<&sqlite3_io_methods::xUnlock, int>;
        m.xCheckReservedLock = forward<&sqlite3_io_methods::xCheckReservedLock, int*>;
        m.xFileControl = after_flush<&sqlite3_io_methods::xFileControl, int, void*>;
        m.xSectorSize = forward<&sqlite3_io_methods::xSectorSize>;
        m.xDeviceCharacteristics = forward<&sqlite3_io_methods::xDeviceCharacteristics>;
        if (version >= 2) {
            m.xShmMap = forward<&sqlite3_io_methods::xShmMap, int, int, int, void volatile**>;
            m.xShmLock = x_shm_lock;
            m.xShmBarrier = x_shm_barrier;
            m.xShmUnmap = x_shm_unmap;
        }
        if (version >= 3) {
            m.xFetch = forward<&sqlite3_io_methods::xFetch, sqlite3_int64, int, void**>;
            m.xUnfetch = forward<&sqlite3_io_methods::xUnfetch, sqlite3_int64, void*>;
        }
    }
}

// Everything but opening is the default layer's, called as itself.
void fill_layer() {
    layer = *real_vfs;
    layer.szOsFile = static_cast<int>(real_offset()) + real_vfs->szOsFile;
    layer.pNext = nullptr;
    layer.zName = kName;
    layer.pAppData = nullptr;
    layer.xOpen = x_open;
    layer.xDelete = [](sqlite3_vfs*, const char* name, int sync) {
        return real_vfs->xDelete(real_vfs, name, sync);
    };
    layer.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
        return real_vfs->xAccess(real_vfs, name, flags, out);
    };
    layer.xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) {
        return real_vfs->xFullPathname(real_vfs, name, size, out);
    };
    layer.xDlOpen = [](sqlite3_vfs*, const char* name) {
        return real_vfs->xDlOpen(real_vfs, name);
    };
    layer.xDlError = [](sqlite3_vfs*, int size, char* out) {
        real_vfs->xDlError(real_vfs, size, out);
    };
    layer.xDlSym = [](sqlite3_vfs*, void* handle, const char* symbol) {
        return real_vfs->xDlSym(real_vfs, handle, symbol);
    };
    layer.xDlClose = [](sqlite3_vfs*, void* handle) { real_vfs->xDlClose(real_vfs, handle); };
    layer.xRandomness = [](sqlite3_vfs*, int size, char* out) {
        return real_vfs->xRandomness(real_vfs, size, out);
    };
    layer.xSleep = [](sqlite3_vfs*, int micros) { return real_vfs->xSleep(real_vfs, micros); };
    layer.xCurrentTime = [](sqlite3_vfs*, double* out) {
        return real_vfs->xCurrentTime(real_vfs, out);
    };
    layer.xGetLastError = [](sqlite3_vfs*, int size, char* out) {
        return real_vfs->xGetLastError(real_vfs, size, out);
    };
    if (layer.iVersion >= 2 && real_vfs->xCurrentTimeInt64)
        layer.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
            return real_vfs->xCurrentTimeInt64(real_vfs, out);
        };
    if (layer.iVersion >= 3) {
        layer.xSetSystemCall = [](sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
            return real_vfs->xSetSystemCall(real_vfs, name, call);
        };
        layer.xGetSystemCall = [](sqlite3_vfs*, const char* name) {
            return real_vfs->xGetSystemCall(real_vfs, name);
        };
        layer.xNextSystemCall = [](sqlite3_vfs*, const char* name) {
            return real_vfs->xNextSystemCall(real_vfs, name);
        };
    }
}

}  // namespace

const char* wal_vfs_name() {
    static const char* name = []() -> const char* {
        real_vfs = sqlite3_vfs_find(nullptr);
        if (real_vfs == nullptr) return nullptr;
        fill_methods();
        fill_layer();
        return sqlite3_vfs_register(&layer, 0) == SQLITE_OK ? kName : nullptr;
    }();
    return name;
}

}  // namespace persistence::detail
