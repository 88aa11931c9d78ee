module elvobench

go 1.19
