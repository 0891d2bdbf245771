// header: under construction
