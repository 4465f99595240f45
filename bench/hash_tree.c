/* The reference for verifying a package's tree: walk DIR and print the
 * SHA-256 (nettle, as the service uses) of every regular file below it, in
 * one process. Per file: openat, fstat, read (the whole file when it fits
 * the buffer), close; per directory: openat and getdents until empty. */
#include <dirent.h>
#include <fcntl.h>
#include <nettle/sha2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* One buffer serves every file, which works because files are hashed one after another and each
   digest is finished before the next read. */
static unsigned char buffer[1 << 20];
static unsigned long files;

/* Opens name relative to dir_fd, while path serves just for output and messages. Returns 1 after
   reporting a failure, and counts the file only once its line is printed. */
static int hash_file(int dir_fd, const char* name, const char* path) {
    int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        perror(path);
        if (fd >= 0) close(fd);
        return 1;
    }
    struct sha256_ctx ctx;
    sha256_init(&ctx);
    off_t left = st.st_size;
    while (left > 0) {
        /* Asks for no more than the size fstat gave, so a file that grows meanwhile is hashed up
           to that size. An empty file skips the loop and gets the digest of no bytes. */
        ssize_t n = read(fd, buffer, left < (off_t)sizeof buffer ? (size_t)left : sizeof buffer);
        /* A read of 0 means the file ended before its recorded size; left would stop shrinking and
           the loop would not end. */
        if (n <= 0) {
            perror(path);
            close(fd);
            return 1;
        }
        sha256_update(&ctx, (size_t)n, buffer);
        left -= n;
    }
    close(fd);
    unsigned char digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    for (int i = 0; i < SHA256_DIGEST_SIZE; i++) printf("%02x", digest[i]);
    printf("  %s\n", path);
    files++;
    return 0;
}

/* Takes over dir_fd: closedir closes it at the end, and the failure branch closes it here, so
   callers must not. */
static int walk(int dir_fd, const char* path) {
    DIR* dir = fdopendir(dir_fd);
    if (!dir) {
        perror(path);
        close(dir_fd);
        return 1;
    }
    int failed = 0;
    struct dirent* entry;
    while ((entry = readdir(dir))) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        char* child = malloc(strlen(path) + strlen(name) + 2);
        sprintf(child, "%s/%s", path, name);
        unsigned char type = entry->d_type;
        /* Some file systems do not fill in d_type, so the kind is asked for separately. Links,
           devices and the like match neither branch below and are skipped. */
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
        }
        if (type == DT_DIR) {
            int fd = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            /* Failures are gathered with |=, so one unreadable entry does not stop the rest of the
               walk. */
            failed |= fd < 0 ? (perror(child), 1) : walk(fd, child);
        } else if (type == DT_REG) {
            failed |= hash_file(dirfd(dir), name, child);
        }
        free(child);
    }
    closedir(dir);
    return failed;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    int failed = walk(fd, argv[1]);
    fprintf(stderr, "%lu files\n", files);
    return failed;
}
