// Writing a file so that a failure never damages what was there: a new file
// is created exclusively beside the destination, written through its own
// descriptor, and renamed over the destination only after every write and
// the close succeeded. An interrupted run (a signal, a file-size limit)
// leaves no temporary file behind.
#ifndef LEVELKIT_UTIL_SAFE_OUTPUT_H
#define LEVELKIT_UTIL_SAFE_OUTPUT_H

#include <atomic>
#include <cstdio>
#include <string>

class SafeOutput {
public:
    // How a link at the destination's name is treated.
    enum Links {
        kResolveLink,  // a name the user typed: the file it names is replaced
        kReplaceLink,  // a name the program made: the link itself is replaced
    };

    SafeOutput() = default;
    SafeOutput(const SafeOutput &) = delete;
    SafeOutput &operator=(const SafeOutput &) = delete;
    ~SafeOutput();  // discards an output that was not committed

    // Creates the temporary file beside the destination (for kResolveLink:
    // beside the file a link there names). False, with reason() set and
    // nothing left behind, when that fails; a destination that is a
    // directory fails here. An existing device or pipe the user named
    // (kResolveLink) is written in place: no temporary file, nothing to
    // rename.
    //
    // With a tag, the temporary file's name also holds the tag and a hash
    // of the destination's whole name, so that a program can later tell
    // the temporaries it left (after SIGKILL, say) from anyone else's, and
    // from those of destinations whose names begin alike.
    bool open(const char *dest, Links links, const char *tag = nullptr);
    // What the names of the temporary files open(destination, ..., tag)
    // creates begin with (`destination` being the file commit() replaces,
    // links resolved), and whether a file name in its directory is one.
    static std::string temp_stem(const std::string &destination, const char *tag);
    static bool is_temp_name(const std::string &name, const std::string &stem);
    // The stream to write through; null before open() succeeded.
    FILE *stream() const { return stream_; }
    // The temporary file's name, for messages that must name the file
    // written; empty once committed or discarded.
    const std::string &temp_name() const { return temp_; }
    // The file that commit() replaces (the destination, links resolved).
    const std::string &target() const { return target_; }
    // Whether commit() waits for the disk.
    enum Sync {
        kNoSync,
        kSync,  // the file synced before the rename, its folder after
    };
    // Checks the writes, closes the stream and renames the temporary file
    // over the target. False, with reason() set and the temporary file
    // removed, when any step failed; the target is then as it was, except
    // when the folder could not be synced after the rename (kSync): the
    // new file is then in place, but not known to be on the disk.
    bool commit(Sync sync = kNoSync);
    // commit(kSync) in steps, for a caller that renames under a lock:
    // sync() puts what was written on the disk before commit(), false with
    // reason() set (the caller then discards); sync_folder() after commit()
    // makes the rename durable, false with reason() set.
    bool sync();
    bool sync_folder();
    // Writes n bytes at byte `offset` of the file, past the stream (which
    // must hold no unwritten bytes): several threads may write parts of
    // the file at once. A failure is kept, as a failed write through the
    // stream is, and makes commit() fail with its reason; false then.
    bool write_at(long long offset, const void *data, size_t n);
    // Whether a write through the stream has failed so far (a writer that
    // stops at a short write asks this); reason() then says why.
    bool write_failed();
    // Removes the temporary file; the target stays as it was.
    void discard();
    // The system's reason for the last failure.
    const std::string &reason() const { return reason_; }

private:
    bool fail(int error);  // sets reason_ from an error number, gives false

    FILE *stream_ = nullptr;
    std::string temp_, target_, reason_;
    int error_ = 0;       // the stream's first failed write, flush or close
    std::atomic<int> placed_error_{0};  // the first failed write_at
    int slot_ = -1;       // the temporary file's entry in the cleanup registry
    bool direct_ = false; // a device or pipe, written in place
};

#endif
