// The file layer every connection of the store opens its database through:
// SQLite's own, except that a transaction's writes to the write-ahead log
// reach the file together.
//
// SQLite writes each frame of a commit with two calls (its header, then its
// page): a status change of one download is five or six frames, so ten or
// more system calls, each appending to the log. This layer keeps a
// transaction's log writes in memory and hands them to the file in one call
// when the commit's last frame is written. The commit's own write returns
// that call's result, so a full disk fails the commit as it would have
// without the layer. Nothing is ever left in memory once a commit returns:
// the log's index (what other connections read) names only frames that are
// in the file. Any other use of the log (a read, a sync, its size, its
// truncation, the index's locks and barrier) writes what is kept first.
#pragma once

namespace persistence::detail {

// The name to open a database with; registered on first use. Null when it
// could not be registered: the default then serves.
const char* wal_vfs_name();

}  // namespace persistence::detail
