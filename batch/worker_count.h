// How many workers a run gets by default: one per processor that this
// process may run on. A process pinned to two processors (taskset, a batch
// scheduler's cgroup) gets two workers, not one per processor of the machine.
#pragma once

unsigned DefaultWorkerCount();
