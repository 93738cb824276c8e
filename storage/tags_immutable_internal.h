/*
 * tags_immutable_internal.h - the checks that keep the tags the registry's
 * guard (reg_tag_guard_set) declares immutable: the puts and deletions of
 * the manifest topic ask them before they change anything. Each sets the
 * message (REG_STATUS_DENIED for a refusal) and returns -1 when it refuses
 * or cannot tell; 0 lets the caller go on. Without a guard every one lets
 * everything through at the cost of a pointer test.
 */
#ifndef STORAGE_TAGS_IMMUTABLE_INTERNAL_H
#define STORAGE_TAGS_IMMUTABLE_INTERNAL_H

/* Refuses a put that would make tag of repo_name name the manifest hex while
 * it is immutable and names another one now. */
int tag_move_refused(const char *repo_name, const char *tag, const char *hex);

/* Writes the link of an immutable tag: created only when absent, so that
 * of puts racing for its first write one wins; the same manifest again
 * succeeds, another is refused. *handled is 0 (and nothing is written)
 * when the tag is not immutable: the caller then writes it as any tag. */
int tag_write_guarded(const char *repo_name, const char *tag, const char *hex, int *handled);

/* Refuses a deletion of tag of repo_name while it is immutable. */
int tag_delete_refused(const char *repo_name, const char *tag);

/* Refuses the removal of the manifest hex from repo_name while an immutable
 * tag names it, or names an index that lists it. */
int manifest_removal_refused(const char *repo_name, const char *hex);

#endif
