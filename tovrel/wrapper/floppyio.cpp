#include "tovrel/wrapper/floppyio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/util.h"

namespace FloppyIONS {

namespace {
const int IMAGE_SIZE = 28672;
const int AREA_SIZE = 14335;
const int FIRST_CONTROL = 28670;
const int SECOND_CONTROL = 28671;
const std::ios::openmode RW = std::ios::in | std::ios::out | std::ios::binary;
}  // namespace

FloppyIOException::FloppyIOException(int c, const std::string& m)
    : code(c), message(m), text(m + ". Error code = " + std::to_string(c)) {}

FloppyIOException __FloppyIOExceptionSingleton;

FloppyIO::FloppyIO(const char* filename, int flags)
    : inputOffset(0), inputSize(0), outputOffset(0), outputSize(0),
      inputControlOffset(0), outputControlOffset(0), waitForPeer(false),
      syncTimeout(5), errorCode(0), throwOnError((flags & F_THROW) != 0),
      fIO(new std::fstream), imageSize(IMAGE_SIZE) {
    // The image carries the task's context, the account key included: it is
    // created for its owner alone, before the stream (which would take the
    // umask's mode) opens it, and an older image gets that mode too.
    int fd = open(filename, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        flags &= ~F_KEEPDATA;
    }
    chmod(filename, 0600);
    if (flags & F_NOCREATE) {
        fIO->open(filename, RW);
    } else {
        fIO->open(filename, RW | std::ios::trunc);
    }
    if (!fIO->is_open()) {
        if (!(flags & F_NOCREATE)) {
            setError(-3, "Error while creating floppy I/O file!");
            return;
        }
        fIO->clear();
        fIO->open(filename, RW | std::ios::trunc);
        if (!fIO->is_open()) {
            setError(-3, "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE was specified!");
            return;
        }
        flags &= ~F_KEEPDATA;
    }
    // Armed only once the file is open, so that a failed open is reported
    // as a FloppyIOException like every other error.
    if (throwOnError) fIO->exceptions(std::ios::badbit | std::ios::failbit);

    inputSize = AREA_SIZE;
    outputSize = AREA_SIZE;
    if (flags & F_GUESTSIDE) {
        inputOffset = 0;
        outputOffset = AREA_SIZE;
        inputControlOffset = FIRST_CONTROL;
        outputControlOffset = SECOND_CONTROL;
    } else {
        outputOffset = 0;
        inputOffset = AREA_SIZE;
        outputControlOffset = FIRST_CONTROL;
        inputControlOffset = SECOND_CONTROL;
    }
    waitForPeer = (flags & F_WAITPEER) != 0;
    syncTimeout = 5;
    if (!(flags & F_KEEPDATA)) reset();
}

FloppyIO::~FloppyIO() {
    if (fIO && fIO->is_open()) {
        // A destructor must not throw, whatever the stream was told.
        fIO->exceptions(std::ios::goodbit);
        fIO->close();
    }
}

void FloppyIO::reset() {
    if (errorCode != 0 || !fIO->good()) {
        setError(-4, "Stream is not ready!");
        return;
    }
    std::vector<char> zeros(imageSize, 0);
    fIO->seekp(0);
    fIO->write(zeros.data(), imageSize);
    fIO->flush();
}

bool FloppyIO::ready() { return errorCode == 0 && fIO->good(); }

void FloppyIO::clear() {
    errorCode = 0;
    errorText = "";
    fIO->clear();
}

int FloppyIO::send(std::string text) {
    std::vector<char> area(outputSize, 0);
    if (errorCode != 0 || !fIO->good()) return setError(-4, "Stream is not ready!");
    size_t n = text.size();
    if (n > static_cast<size_t>(outputSize - 1)) n = outputSize - 1;
    text.copy(area.data(), n);
    if (!fIO->good()) return setError(-1, "I/O Stream reported no-good state while sending!");
    fIO->seekp(outputOffset);
    fIO->write(area.data(), outputSize);
    if (!fIO->good()) return setError(-1, "I/O Stream reported no-good state while sending!");
    fIO->seekp(outputControlOffset);
    fIO->put(1);
    fIO->flush();
    if (waitForPeer) {
        int rc = waitForSync(outputControlOffset, 0, syncTimeout);
        if (rc < 0) return rc;
    }
    return static_cast<int>(n);
}

int FloppyIO::receive(std::string* text) {
    if (errorCode != 0 || !fIO->good()) return setError(-4, "Stream is not ready!");
    if (waitForPeer) {
        int rc = waitForSync(inputControlOffset, 1, syncTimeout);
        if (rc < 0) return rc;
    }
    if (!fIO->good()) return setError(-1, "I/O Stream reported no-good state while receiving!");
    std::vector<char> area(inputSize, 0);
    fIO->seekg(inputOffset);
    fIO->read(area.data(), inputSize);
    if (!fIO->good()) return setError(-1, "I/O Stream reported no-good state while receiving!");
    fIO->seekp(inputControlOffset);
    fIO->put(0);
    fIO->flush();
    size_t len = 0;
    while (len < area.size() && area[len] != 0) len++;
    text->assign(area.data(), len);
    return static_cast<int>(len);
}

std::string FloppyIO::receive() {
    static std::string ansBuffer;
    ansBuffer.clear();
    receive(&ansBuffer);
    return ansBuffer;
}

int FloppyIO::waitForSync(int controlOffset, char state, int timeout) {
    // On the monotonic clock: a wall clock set forward would end the wait
    // at once, one set back would stretch it by the size of the step.
    double deadline = monotonic_now() + timeout;
    for (;;) {
        if (timeout != 0 && monotonic_now() > deadline) {
            return setError(-2, "Timed-out while waiting for sync!");
        }
        if (!fIO->good()) {
            return setError(-1, "I/O Stream reported no-good state while waiting for sync!");
        }
        // Seeking drops the stream's buffer, so the byte is read afresh
        // from the file the peer writes.
        fIO->seekg(controlOffset);
        char c = 0;
        fIO->get(c);
        if (fIO->good() && c == state) return 0;
        zelka_sleep(0.25);
    }
}

int FloppyIO::setError(int code, std::string message) {
    errorCode = code;
    if (errorText.empty()) {
        errorText = message;
    } else {
        errorText = message + " (" + errorText + ")";
    }
    if (throwOnError) {
        __FloppyIOExceptionSingleton = FloppyIOException(code, message);
        throw __FloppyIOExceptionSingleton;
    }
    return code;
}

}  // namespace FloppyIONS
