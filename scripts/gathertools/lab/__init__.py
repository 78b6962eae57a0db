"""The network lab's clients: what runs on this side of scripts/cluster.sh.

    cluster         a test cluster's status and link profile, where its ranks ran, the load
    finalize_guard  a launch ended once its results are in and it hangs in MPI_Finalize
    stepcost        what one step of a collective costs by the number of hosts
"""
__all__ = ["cluster", "finalize_guard", "stepcost"]
