// Error codes shared by every layer: 0 is success, a failure is one of the
// negative codes below. These values are an interface with the client and
// must not change.
#pragma once

#define ERR_MALLOC               -101
#define ERR_WRITE                -103
#define ERR_FREAD                -104
#define ERR_FWRITE               -105
#define ERR_FOPEN                -108
#define ERR_RENAME               -109
#define ERR_UNLINK               -110
#define ERR_OPENDIR              -111
#define ERR_XML_SYNTAX           -112
#define ERR_NULL_POINTER         -116
#define ERR_BUFFER_OVERFLOW      -118
#define ERR_OPEN                 -121
#define ERR_BAD_FORMAT           -126
#define ERR_GETRUSAGE            -132
#define ERR_GETADDRINFO          -135
#define ERR_FGETS                -139
#define ERR_READDIR              -143
#define ERR_SHMGET               -144
#define ERR_SHMCTL               -145
#define ERR_SHMAT                -146
#define ERR_FORK                 -147
#define ERR_EXEC                 -148
#define ERR_PROCESS_NOT_EXITED   -149
#define ERR_SOCKET               -153
#define ERR_FCNTL                -154
#define ERR_NOT_FOUND            -161
#define ERR_FILE_MISSING         -163
#define ERR_KILL                 -164
#define ERR_INVALID_PARAM        -178
#define ERR_BIND                 -180
#define ERR_TIMEOUT              -182
#define ERR_MKDIR                -192
#define ERR_ALREADY_RUNNING      -194
#define ERR_FFLUSH               -216
#define ERR_FSYNC                -217
#define ERR_TRUNCATE             -218
#define ERR_DUPLICATE_NAME       -220
#define ERR_CHOWN                -223
#define ERR_RMDIR                -227
#define ERR_STATFS               -236

// The wrapper's code for a VM that cannot be started now (the client retries later).
#define ERR_RETRY_LATER          -1000
// A command stopped because the client asked for something that must not
// wait for it (an end, a pause, a resume).
#define ERR_CUT_SHORT            -1001

// Exit statuses the client recognises.
#define EXIT_SIGNAL              193
#define EXIT_ABORTED_BY_CLIENT    194
