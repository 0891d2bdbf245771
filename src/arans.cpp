// arans: under construction
