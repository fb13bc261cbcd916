/* Turns the window icon PNG into raw RGBA rows, checking its size and that every
   partly transparent pixel is black. */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  /* Requires exactly four arguments. A wrong count exits with status 2, and every other failure
     exits with 1. */
  if (argc != 5) {
    fprintf(stderr, "usage: png2rgba in.png out.rgba width height\n");
    return 2;
  }
  png_image img = {0};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, argv[1])) {
    fprintf(stderr, "png2rgba: %s\n", img.message);
    return 1;
  }
  /* Set after the header read, so finish_read converts any source format to 8-bit RGBA with four
     bytes per pixel. */
  img.format = PNG_FORMAT_RGBA;
  /* atoi gives 0 for non-numeric text, which then fails the size check. */
  unsigned w = (unsigned)atoi(argv[3]), h = (unsigned)atoi(argv[4]);
  if (img.width != w || img.height != h) {
    fprintf(stderr, "png2rgba: %s is %ux%u, expected %ux%u\n", argv[1], img.width, img.height, w, h);
    return 1;
  }
  /* With a row stride of 0 the rows are packed, so the buffer holds width*height*4 bytes, for
     example 4096 for 32x32. */
  size_t size = PNG_IMAGE_SIZE(img);
  png_bytep buf = malloc(size);
  if (!buf || !png_image_finish_read(&img, NULL, buf, 0, NULL)) {
    fprintf(stderr, "png2rgba: %s\n", img.message);
    return 1;
  }
  for (size_t i = 0; i < size; i += 4) {
    /* Rejects a pixel whose alpha lies strictly between 0 and 255 while any colour channel is
       nonzero. Fully opaque and fully transparent pixels pass in any colour. */
    if (buf[i + 3] > 0 && buf[i + 3] < 255 && (buf[i] | buf[i + 1] | buf[i + 2])) {
      fprintf(stderr, "png2rgba: pixel %zu is partly transparent but not black\n", i / 4);
      return 1;
    }
  }
  FILE* out = fopen(argv[2], "wb");
  if (!out || fwrite(buf, 1, size, out) != size || fclose(out) != 0) {
    perror("png2rgba");
    return 1;
  }
  free(buf);
  return 0;
}
