// What another local user tries against a sharing server: connect to its
// frontend, send requests (and, with --flood, many more), and count what
// comes back. Run as that user (setpriv) by the sharing tests.
//
//   share_prober PORT [--flood N]
// Prints "REPLIES <n>" after waiting up to 1.5 s for replies.
#include <czmq.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: share_prober PORT [--flood N]\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    int flood = 1;
    if (argc >= 4 && strcmp(argv[2], "--flood") == 0) {
        flood = atoi(argv[3]);
    }
    zsys_handler_set(nullptr);
    zsock_t* dealer = zsock_new(ZMQ_DEALER);
    zsock_set_linger(dealer, 0);
    zsock_set_sndtimeo(dealer, 100);
    zsock_set_rcvtimeo(dealer, 1500);
    if (zsock_connect(dealer, "tcp://127.0.0.1:%d", port) != 0) {
        printf("REPLIES 0\n");
        return 1;
    }
    // A get of the module's entity 3, option 8 (what the owner's module answers).
    const uint8_t get[] = {2, 3, 3, 0x48, 0x00};
    // What once grew the server's memory: a frame claiming 65535 replies.
    const uint8_t claim[] = {0xC0, 1, 0xFF, 0xFF};
    for (int i = 0; i < flood; i++) {
        zframe_t* frame = zframe_new(i % 2 == 0 ? get : claim, i % 2 == 0 ? sizeof get : sizeof claim);
        if (zframe_send(&frame, dealer, ZFRAME_DONTWAIT) != 0) { // a full queue drops, never blocks
            zframe_destroy(&frame);
        }
    }
    int replies = 0;
    for (;;) {
        zframe_t* reply = zframe_recv(dealer);
        if (reply == nullptr) {
            break;
        }
        replies++;
        zframe_destroy(&reply);
        zsock_set_rcvtimeo(dealer, 300);
    }
    printf("REPLIES %d\n", replies);
    zsock_destroy(&dealer);
    return 0;
}
