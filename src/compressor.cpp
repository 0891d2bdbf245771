// compressor: under construction
