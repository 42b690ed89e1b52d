#pragma once
// The file layer our connections open the database through: SQLite's own
// default one, except that the write-ahead log's appends are gathered and
// handed to the kernel in one write per commit. SQLite writes each frame as
// two calls (its 24-byte header, then the page), so a commit of n pages
// costs 2n system calls, each touching two pages of the page cache because
// frames do not line up with them.
//
// Only appends are gathered: a run of writes each starting where the last
// one ended. The run is written out with the page that follows a commit
// frame's header (a header with a database size), wherever that header
// went; before any other use of the file (reads, syncs, size, truncation,
// file controls, closing); when a write does not continue it; before it
// would pass 64 KiB; and before the connection lets go of the log's write
// lock. So a commit is in the file before SQLite publishes it to other
// connections, and its failure is reported by the write that ends it; the
// frames of a transaction that rolled back are in the file before another
// connection may write the log, never after; and nothing changes for a
// crash: data SQLite has not yet published may be lost either way. Where
// SQLite might split or pad frames (a device without power-safe overwrite)
// nothing is gathered.
//
// The database file keeps SQLite's own file methods but two: the memory
// barrier of the log's shared index is a fence alone, without the
// process-wide lock SQLite takes in it besides, and letting go of the write
// lock first writes out what the connection gathered (see vfs.cpp).

namespace kestramar::db {

// The name to open connections with ("kestramar"); registered on first use.
const char* VfsName();

}  // namespace kestramar::db
