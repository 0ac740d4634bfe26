/* SPDX-License-Identifier: BSD-3-Clause */
/* A process that does nothing: the cost of starting one. */
int main(void) { return 0; }
