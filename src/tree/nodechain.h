#pragma once

#include <memory>

// The singly linked lists of the tree and of the live display list: every
// node owns the next one through a unique_ptr member named next, and each
// list starts with a sentinel node.

// Frees a chain of nodes one by one so that a long list never recurses.
template <typename Node> void FreeChain(std::unique_ptr<Node>& first)
{
    std::unique_ptr<Node> node = std::move(first);
    while (node)
        node = std::move(node->next);
}

// Unlinks and frees target from the list that starts at head and ends at
// tail. Returns the node before it, or nullptr (and changes nothing) when
// target is not a member: the sentinel, or a node of another list.
template <typename Node> Node* Unlink(Node* head, Node*& tail, const Node* target)
{
    Node* previous = head;
    while (previous->next && previous->next.get() != target)
        previous = previous->next.get();
    if (!previous->next)
        return nullptr;
    std::unique_ptr<Node> removed = std::move(previous->next);
    previous->next = std::move(removed->next);
    if (tail == target)
        tail = previous;
    return previous;
}

// Empties the list and hands its nodes to the caller as one chain.
template <typename Node> std::unique_ptr<Node> TakeAll(Node* head, Node*& tail)
{
    tail = head;
    return std::move(head->next);
}

// Appends a node at the end of the list; returns it.
template <typename Node> Node* AppendNode(Node*& tail, std::unique_ptr<Node> node)
{
    node->next.reset();
    tail->next = std::move(node);
    tail = tail->next.get();
    return tail;
}
