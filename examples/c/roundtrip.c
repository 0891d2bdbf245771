/* Compresses a signal with the default options, reads the stream's header,
 * decompresses into a buffer sized from that header and reports the error.
 *
 *   roundtrip [SAMPLES_FILE STREAM_FILE]
 *
 * With the two paths it also writes the samples (raw little-endian float32)
 * and the stream, so another program can compress the same samples and
 * compare the bytes. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <quillaret.h>

static int write_file(const char* path, const void* data, size_t size) {
    FILE* f = fopen(path, "wb");
    int ok = f != NULL && fwrite(data, 1, size, f) == size;
    if (f != NULL && fclose(f) != 0) ok = 0;
    if (!ok) fprintf(stderr, "cannot write %s\n", path);
    return ok;
}

int main(int argc, char** argv) {
    enum { n = 4096 };
    static float signal[n];
    quillaret_error error;
    quillaret_header header;
    unsigned char* stream = NULL;
    size_t stream_size = 0, count = 0, i;
    float* decoded;
    double worst = 0.0;

    for (i = 0; i < n; ++i) {
        const double t = (double)i / n;
        signal[i] = (float)(sin(2.0 * 3.14159265358979 * 5.0 * t) + 0.3 * sin(2.0 * 3.14159265358979 * 53.0 * t));
    }

    if (quillaret_compress_f32(signal, n, NULL, &stream, &stream_size, &error) != QUILLARET_OK) {
        fprintf(stderr, "compress: %s\n", error.message);
        return 1;
    }
    if (quillaret_read_header(stream, stream_size, &header, &error) != QUILLARET_OK) {
        fprintf(stderr, "read header: %s\n", error.message);
        return 1;
    }
    decoded = malloc(header.sample_count * sizeof *decoded);
    if (decoded == NULL ||
        quillaret_decompress(stream, stream_size, decoded, header.sample_count, &count, &error) != QUILLARET_OK) {
        fprintf(stderr, "decompress: %s\n", decoded == NULL ? "out of memory" : error.message);
        return 1;
    }
    for (i = 0; i < count; ++i) worst = fmax(worst, fabs((double)decoded[i] - signal[i]));
    printf("quillaret %s: %u samples -> %lu bytes (%d levels, scale %d, coder %d), max error %.6f\n",
           quillaret_version(), (unsigned)header.sample_count, (unsigned long)stream_size, header.levels, header.scale,
           header.coder, worst);

    if (argc == 3 && !(write_file(argv[1], signal, sizeof signal) && write_file(argv[2], stream, stream_size))) {
        return 1;
    }
    free(decoded);
    quillaret_free(stream);
    return count == n && worst < 0.01 ? 0 : 1;
}
