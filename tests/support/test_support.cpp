namespace quiram {}
