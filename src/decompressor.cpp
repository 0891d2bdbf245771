// decompressor: under construction
